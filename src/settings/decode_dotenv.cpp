/*
 * Parses KEY=value text into a map whose values are all text. The parser moves one cursor, pos_,
 * through the input: run skips blank lines and comments and hands everything else to assignment,
 * which reads the key, chooses a value reader by the first character and consumes the line end.
 * The first failure ends the parse, and its line number is worked out from where the cursor
 * stands.
 */
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/lower_case.hpp"
#include "settings/decode_common.hpp"
#include "settings/decode_formats.hpp"

namespace tavrin::settings {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// Holds only a view, so the text must outlive the parser. An instance serves for one run, as the
// cursor is not set back afterwards.
class Parser {
  public:
    explicit Parser(std::string_view text) : t_(text) {}

    Result<Map> run() {
        Map out;
        while (true) {
            // Blanks go first so that indented comments and lines of blanks alone are recognised
            // by the tests below.
            skipBlanks();
            if (pos_ >= t_.size()) {
                return out;
            }
            if (atLineEnd()) {
                skipLineEnd();
                continue;
            }
            if (t_[pos_] == '#') {
                skipToLineEnd();
                continue;
            }
            TAVRIN_TRY_VALUE(auto entry, assignment());
            // Only the key is folded; the value keeps its case. A=1 followed by a=2 leaves the
            // single entry a with 2.
            out.insert_or_assign(text::simpleLower(entry.first), std::move(entry.second));
        }
    }

  private:
    Result<std::pair<std::string, std::string>> assignment() {
        constexpr std::string_view kExport = "export";
        // The word is a prefix only when a blank follows, so export=1 still sets a key called
        // export.
        if (t_.substr(pos_).starts_with(kExport) && pos_ + kExport.size() < t_.size() &&
            isBlank(t_[pos_ + kExport.size()])) {
            pos_ += kExport.size();
            skipBlanks();
        }
        const std::size_t keyStart = pos_;
        while (pos_ < t_.size() && isKeyChar(t_[pos_])) {
            ++pos_;
        }
        std::string key(t_.substr(keyStart, pos_ - keyStart));
        if (key.empty()) {
            return failHere("expected a variable name");
        }
        skipBlanks();
        if (pos_ >= t_.size() || t_[pos_] != '=') {
            return failHere("expected '=' after the variable name");
        }
        ++pos_;
        skipBlanks();

        std::string value;
        if (pos_ < t_.size() && (t_[pos_] == '\'' || t_[pos_] == '"')) {
            TAVRIN_TRY_VALUE(value, t_[pos_] == '\'' ? singleQuoted() : doubleQuoted());
            skipBlanks();
            // No blank is needed before this comment, unlike after an unquoted value: KEY="a"#x
            // gives a.
            if (pos_ < t_.size() && t_[pos_] == '#') {
                skipToLineEnd();
            }
            if (pos_ < t_.size() && !atLineEnd()) {
                return failHere("unexpected text after the quoted value");
            }
        } else {
            value = unquoted();
        }
        if (pos_ < t_.size()) {
            skipLineEnd();
        }
        return std::pair{std::move(key), std::move(value)};
    }

    // Everything up to the line end, without a " #comment" and trimmed.
    std::string unquoted() {
        // The comment test may look one character behind this start, so KEY= #x gives empty text,
        // while KEY=a#b #c gives a#b.
        const std::size_t start = pos_;
        skipToLineEnd();
        std::size_t end = pos_;
        for (std::size_t i = start; i < end; ++i) {
            // A # right after the = (KEY=#x) is part of the value.
            if (t_[i] == '#' && i > 0 && isBlank(t_[i - 1])) {
                end = i;
                break;
            }
        }
        // skipToLineEnd stops only at the newline, so the carriage return of a CRLF line is still
        // in the range and is dropped here.
        while (end > start && (isBlank(t_[end - 1]) || t_[end - 1] == '\r')) {
            --end;
        }
        return std::string(t_.substr(start, end - start));
    }

    Result<std::string> singleQuoted() {
        const std::size_t open = pos_++;
        const std::size_t close = t_.find('\'', pos_);
        if (close == std::string_view::npos) {
            pos_ = open;
            return failHere("unterminated single-quoted value");
        }
        std::string value(t_.substr(pos_, close - pos_));
        pos_ = close + 1;
        return value;
    }

    Result<std::string> doubleQuoted() {
        const std::size_t open = pos_++;
        std::string value;
        while (pos_ < t_.size()) {
            const char c = t_[pos_++];
            if (c == '"') {
                return value;
            }
            // A backslash that is the last byte has nothing after it to examine; it is taken as
            // text and the value then fails as unterminated.
            if (c != '\\' || pos_ >= t_.size()) {
                value += c;
                continue;
            }
            // Only looked at, not consumed. When it forms no escape, the next turn reads it as an
            // ordinary character, so \t stays a backslash and a t.
            const char next = t_[pos_];
            if (next == 'n') {
                value += '\n';
                ++pos_;
            } else if (next == '"' || next == '\\') {
                value += next;
                ++pos_;
            } else {
                // Other backslashes (say in a Windows path) are kept as written.
                value += '\\';
            }
        }
        // The cursor has run to the end of the text. Going back to the opening quote makes the
        // message name the line where the value began.
        pos_ = open;
        return failHere("unterminated double-quoted value");
    }

    // The caller must have checked that pos_ is inside the text. A carriage return counts only
    // before a newline or as the last byte.
    bool atLineEnd() const {
        return t_[pos_] == '\n' ||
               (t_[pos_] == '\r' && (pos_ + 1 == t_.size() || t_[pos_ + 1] == '\n'));
    }
    void skipLineEnd() {
        if (t_[pos_] == '\r') {
            ++pos_;
        }
        if (pos_ < t_.size() && t_[pos_] == '\n') {
            ++pos_;
        }
    }
    // Stops in front of the newline, leaving it for skipLineEnd or for the next turn of run.
    void skipToLineEnd() {
        while (pos_ < t_.size() && t_[pos_] != '\n') {
            ++pos_;
        }
    }
    void skipBlanks() {
        while (pos_ < t_.size() && isBlank(t_[pos_])) {
            ++pos_;
        }
    }

    std::unexpected<Error> failHere(std::string_view what) const {
        const auto line =
            std::count(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n') + 1;
        return fail("dotenv: line " + std::to_string(line) + ": " + std::string(what));
    }

    std::string_view t_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<Map> decodeDotenv(std::string_view text) { return Parser(text).run(); }

}  // namespace tavrin::settings
