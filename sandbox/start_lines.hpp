#pragma once

// What the sandbox tells a person at start, after the lines the scripts
// read (url, ca, api key, seed): shell lines to paste that point tavrin-ctl
// at it, and a scenario's rules with their windows from now, so a storm is
// not missed.

#include <string>
#include <string_view>

#include "scenario.hpp"

namespace sandbox {

// The text as one word of a POSIX shell: as it is when nothing in it is
// special, else in single quotes.
std::string shellWord(std::string_view text);

// "export SSL_CERT_FILE=...", "export TAVRIN_API_URL=..." and the login
// line with the key, after a comment saying what they are for.
std::string pasteLines(std::string_view url, std::string_view caFile, std::string_view apiKey);

// One line per rule: its route, its window in seconds from now (the rules
// count from `elapsed` seconds ago) and what it does.
std::string ruleLines(const Scenario& scenario, double elapsed);

}  // namespace sandbox
