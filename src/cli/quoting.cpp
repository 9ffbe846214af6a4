// The quoting forms that users see in flag messages and help tables; the
// messages of the command-line layer are fixed in these forms.

#include "cli/quoting.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

#include <cstddef>

namespace tavrin::cli {

std::string quote(std::string_view text) { return text::quote(text); }

std::string quoteList(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        bool backquotable = true;
        for (std::size_t k = 0; k < w.size() && backquotable;) {
            const text::Utf8 d = text::decodeUtf8(w, k);
            // A character the double-quoted form would escape (controls, C1
            // controls such as U+009B, invisible and bidirectional ones)
            // cannot stand bare either; a tab and a backslash can.
            std::string escaped;
            if (d.valid) {
                text::appendEscaped(escaped, d.rune, '`');
            }
            backquotable = d.valid && d.rune != '`' &&
                           (d.rune == '\t' || d.rune == '\\' || escaped == w.substr(k, d.width));
            k += d.width;
        }
        out += i == 0 ? "" : " ";
        out += backquotable ? "`" + w + "`" : quote(w);
    }
    return out + "]";
}

std::string quoteByte(unsigned char c) {
    std::string out = "'";
    text::appendEscaped(out, c, '\'');
    out += '\'';
    return out;
}

}  // namespace tavrin::cli
