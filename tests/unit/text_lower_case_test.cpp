#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/lower_case.hpp"

namespace tavrin::text {
namespace {

TEST(SimpleLower, TextCasesAndBytesThatAreNotUtf8) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"API_Key.2", "api_key.2"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ -> été
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ -> σασ, no final form
        {"\xC4\xB0", "i"},                                         // İ -> i, one code point
        {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
        {"\xC8\xBA", "\xE2\xB1\xA5"},                              // Ⱥ -> ⱥ, 2 bytes to 3
        {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß, 3 bytes to 2
        {"\xC7\x85", "\xC7\x86"},                                  // title case ǅ -> ǆ
        {"\xC4\x80\xC4\x81\xC4\xAE", "\xC4\x81\xC4\x81\xC4\xAF"},          // Ā ā Į: pairs
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                          // Deseret, 4 bytes
        {"\xC3\x9F\xE6\x97\xA5\xC3\x97", "\xC3\x9F\xE6\x97\xA5\xC3\x97"},  // ß 日 ×: no mapping
        {"A\xC3", "a\xC3"},                                                // cut sequence
        {"\xFF"
         "B\x80",
         "\xFF"
         "b\x80"},                           // stray bytes
        {"\xC0\x81", "\xC0\x81"},            // overlong 'A' stays
        {"\xED\xA0\x80Z", "\xED\xA0\x80z"},  // surrogate
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(simpleLower(c.in), c.want) << testing::PrintToString(c.in);
    }
}

// Every code point against the character database, when the machine has it.
TEST(SimpleLower, AgreesWithTheCharacterDatabase) {
    const std::filesystem::path data = "/usr/share/unicode/UnicodeData.txt";
    std::ifstream in(data);
    if (!in) {
        GTEST_SKIP() << data << " is missing; Debian's unicode-data package provides it";
    }
    std::map<char32_t, char32_t> lower;
    std::string line;
    while (std::getline(in, line)) {
        // Field 13 of 15, counted from 0, is the simple lower-case mapping.
        std::size_t start = 0;
        std::string fields[15];
        for (int f = 0; f < 15 && start <= line.size(); ++f) {
            const std::size_t end = line.find(';', start);
            fields[f] = line.substr(start, end - start);
            start = end == std::string::npos ? line.size() + 1 : end + 1;
        }
        if (!fields[13].empty()) {
            lower[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] =
                static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
        }
    }
    ASSERT_GT(lower.size(), 1000u);
    int wrong = 0;
    std::ostringstream differences;
    for (char32_t r = 0; r <= 0x10FFFF && wrong < 10; ++r) {
        const auto it = lower.find(r);
        const char32_t want = it == lower.end() ? r : it->second;
        if (simpleLower(r) != want) {
            ++wrong;
            differences << "  U+" << std::hex << static_cast<std::uint32_t>(r) << " gives U+"
                        << static_cast<std::uint32_t>(simpleLower(r)) << ", want U+"
                        << static_cast<std::uint32_t>(want) << "\n";
        }
    }
    // A newer database on the machine than the one the table was made from
    // is the likely cause, and worth acting on: say how.
    EXPECT_EQ(wrong, 0) << "src/core/lower_case_table.inc disagrees with " << data
                        << " (first differences below). If that file is a newer Unicode "
                           "version than the one named at the top of the table, regenerate "
                           "the table:\n  scripts/gen-lower-case-table.py "
                        << data.string() << " > src/core/lower_case_table.inc\n"
                        << differences.str();
}

}  // namespace
}  // namespace tavrin::text
