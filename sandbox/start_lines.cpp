/*
 * Turns a scenario's rules and the sandbox's own settings into text for a person to read or paste.
 * Each rule becomes one line made of its route, its window counted from now and its effect, and
 * ruleLines joins these in rule order. The functions keep no state and print nothing; they return
 * strings, and the caller decides where they go.
 */
#include "start_lines.hpp"

#include <algorithm>
#include <cstdio>

namespace sandbox {

namespace {

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%gs", std::max(0.0, value));
    return text;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string routeText(const Rule& rule) {
    if (!rule.route) return "every route";
    std::string text = rule.route->method.empty() ? "*" : rule.route->method;
    text += ' ';
    for (const std::string& segment : rule.route->segments) text += "/" + segment;
    return text;
}

// Whole tenths: the rules are read a few milliseconds before this is said.
double tenths(double value) {
    // Adding 0.5 before the cast rounds a positive value to the nearest tenth: 9.996 becomes
    // 100.46, then 100, then 10. The cast cuts toward zero, so negatives round differently, but
    // windowText only asks whether they are above zero.
    return static_cast<double>(static_cast<long long>(value * 10 + 0.5)) / 10;
}

// Both ends are shifted by the time already gone: a rule from 10 lasting 20, seen at 12 seconds,
// reads "now to 18s".
std::string windowText(const Rule& rule, double elapsed) {
    const double from = tenths(rule.from - elapsed);
    if (!rule.lasts) {
        return from <= 0 ? std::string("from now on") : "from " + seconds(from) + " on";
    }
    const double to = tenths(rule.from + *rule.lasts - elapsed);
    // Tested after rounding, so a rule with 0.04 seconds left already reads as over.
    if (to <= 0) return "already over";
    return (from <= 0 ? std::string("now") : seconds(from)) + " to " + seconds(to);
}

std::string effectText(const Rule& rule) {
    std::string text;
    auto add = [&text](const std::string& piece) {
        text += text.empty() ? "" : ", ";
        text += piece;
    };
    if (rule.rateLimit) {
        // Needs both values at zero; a zero rate with burst 5 still reads as "rate limit 0/s,
        // burst 5".
        add(rule.rateLimit->perSecond == 0 && rule.rateLimit->burst == 0
                ? std::string("every request refused with 429")
                : "rate limit " + number(rule.rateLimit->perSecond) + "/s, burst " +
                      number(rule.rateLimit->burst) + " (429 beyond)");
    }
    if (rule.latency) {
        add(rule.latency->first == rule.latency->second
                ? "latency " + seconds(rule.latency->first)
                : "latency " + seconds(rule.latency->first) + " to " +
                      seconds(rule.latency->second));
    }
    for (const Fault& fault : rule.faults) {
        add(describe(fault) + " for " + number(fault.share * 100) + "%");
    }
    return text.empty() ? "nothing" : text;
}

}  // namespace

std::string shellWord(std::string_view text) {
    // Empty text must be quoted, or the word would vanish from the command line.
    const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+:,@%=").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single quote can't stand inside single quotes, so this closes them, adds an
            // escaped quote and opens them again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string pasteLines(std::string_view url, std::string_view caFile, std::string_view apiKey) {
    // The key goes through a pipe, not as an argument of tavrin-ctl, and the %s format keeps any
    // percent sign or backslash in it literal.
    return "# To use it from a shell, paste these lines (the login saves the key in "
           "~/.tavrin-ctl.yaml):\n"
           "export SSL_CERT_FILE=" +
           shellWord(caFile) + "\nexport TAVRIN_API_URL=" + shellWord(url) + "\nprintf '%s\\n' " +
           shellWord(apiKey) + " | tavrin-ctl auth login --token-stdin\n";
}

std::string ruleLines(const Scenario& scenario, double elapsed) {
    std::string text;
    for (std::size_t i = 0; i < scenario.rules.size(); ++i) {
        const Rule& rule = scenario.rules[i];
        text += "rule " + std::to_string(i + 1) + ": " + routeText(rule) + ", " +
                windowText(rule, elapsed) + ": " + effectText(rule) + "\n";
    }
    return text;
}

}  // namespace sandbox
