#include "json/writer.hpp"
#include "core/text.hpp"

#include <charconv>
#include <cmath>

namespace tavrin::json {

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    // Control characters, and the characters that could end an
                    // HTML script or start an entity when the text lands in a page.
                    if (c < 0x20 || c == '&' || c == '<' || c == '>') {
                        out += "\\u00";
                        text::appendHex(out, c, false);
                    } else {
                        out += static_cast<char>(c);
                    }
                    break;
            }
            ++i;
            continue;
        }
        const text::Utf8 r = text::decodeUtf8(s, i);
        if (!r.valid) {
            out += "\xEF\xBF\xBD";
        } else if (r.rune == 0x2028) {
            out += "\\u2028";
        } else if (r.rune == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(s.substr(i, r.width));
        }
        i += r.width;
    }
    out += '"';
}

void Writer::newline() {
    if (style_ == Style::Indented) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
}

void Writer::separate() {
    if (!first_) {
        out_ += ',';
    }
    newline();
    first_ = false;
}

void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
    } else if (depth_ > 0) {
        separate();
    }
}

void Writer::open(char bracket) {
    beforeValue();
    out_ += bracket;
    ++depth_;
    first_ = true;
}

void Writer::close(char bracket) {
    --depth_;
    if (!first_) {
        newline();
    }
    out_ += bracket;
    // The enclosing container, if any, now holds this one.
    first_ = false;
}

void Writer::key(std::string_view name) {
    separate();
    appendQuoted(out_, name);
    out_ += style_ == Style::Indented ? ": " : ":";
    afterKey_ = true;
}

void Writer::beginObject() { open('{'); }

void Writer::endObject() { close('}'); }

void Writer::beginArray() { open('['); }

void Writer::endArray() { close(']'); }

void Writer::string(std::string_view s) {
    beforeValue();
    appendQuoted(out_, s);
}

void Writer::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}

void Writer::null() {
    beforeValue();
    out_ += "null";
}

void Writer::integer(std::int64_t i) {
    beforeValue();
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, result.ptr);
}

Status Writer::number(double d) {
    if (std::isnan(d)) {
        return fail("json: unsupported value: NaN");
    }
    if (std::isinf(d)) {
        return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    }
    beforeValue();
    // The shortest text that reads back as the same double. An integral value
    // comes out without a fraction (3.0 as "3", 1e21 as "1e+21"), which is
    // still a JSON number; readers that care about the kind see an integer.
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, result.ptr);
    return {};
}

void Writer::rawNumber(std::string_view literal) {
    beforeValue();
    out_.append(literal);
}

}  // namespace tavrin::json
