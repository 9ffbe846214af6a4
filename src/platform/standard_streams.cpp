// The process's standard output and error streams, over the descriptors and
// the platform's writes. Nothing here may include <iostream>: its static
// set-up of the library's own streams (and with them the C++ locale) would
// run at every start, which is most of what a command that prints one line
// costs.

#include <array>
#include <ostream>
#include <streambuf>

#include "platform/platform.hpp"

namespace tavrin::platform {

namespace {

constexpr int kOut = 1;
constexpr int kErr = 2;

// Output to one standard descriptor, held until a flush or a full buffer.
class DescriptorBuffer final : public std::streambuf {
  public:
    DescriptorBuffer(int fd, std::string_view name) : fd_(fd), name_(name) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    DescriptorBuffer(const DescriptorBuffer&) = delete;
    DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
    ~DescriptorBuffer() override { sync(); }

  protected:
    int_type overflow(int_type ch) override {
        if (sync() != 0) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override {
        // What does not fit goes out directly rather than in buffer-sized pieces.
        if (size > epptr() - pptr()) {
            if (sync() != 0 || !writeAll(fd_, {data, static_cast<std::size_t>(size)}, name_)) {
                return 0;
            }
            return size;
        }
        std::char_traits<char>::copy(pptr(), data, static_cast<std::size_t>(size));
        pbump(static_cast<int>(size));
        return size;
    }

    int sync() override {
        if (pptr() == pbase()) {
            return 0;
        }
        const std::string_view held(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return writeAll(fd_, held, name_) ? 0 : -1;
    }

  private:
    int fd_;
    std::string_view name_;
    std::array<char, 8192> buffer_{};
};

struct Standard {
    DescriptorBuffer outBuffer{kOut, "standard output"};
    DescriptorBuffer errBuffer{kErr, "standard error"};
    std::ostream out{&outBuffer};
    std::ostream err{&errBuffer};

    Standard() {
        // As the library's own: error output goes out at once, after what
        // standard output holds.
        err.setf(std::ios_base::unitbuf);
        err.tie(&out);
    }
    Standard(const Standard&) = delete;
    Standard& operator=(const Standard&) = delete;
    ~Standard() { out.flush(); }
};

// Set once the streams exist; until then no stream can be one of them.
Standard* made = nullptr;

Standard& standard() {
    // Lives until the process ends; its destructor writes out what output
    // still holds.
    static Standard streams;
    made = &streams;
    return streams;
}

}  // namespace

std::ostream& standardOutput() { return standard().out; }
std::ostream& standardError() { return standard().err; }

bool isStandardOutput(const std::ostream& stream) {
    return made != nullptr && &stream == &made->out;
}
bool isStandardError(const std::ostream& stream) {
    return made != nullptr && &stream == &made->err;
}

void flushStandardOutput() {
    if (made != nullptr) {
        made->out.flush();
    }
}

Status writeStderr(std::string_view text) {
    flushStandardOutput();
    return writeAll(kErr, text, "standard error");
}

}  // namespace tavrin::platform
