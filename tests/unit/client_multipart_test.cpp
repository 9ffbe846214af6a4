#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/multipart.hpp"

namespace tavrin::api {
namespace {

// One part read back from a body: its header block and content.
struct ParsedPart {
    std::string headers;
    std::string content;
};

// Splits a body by the framing the writer promises; fails the test on any
// byte outside it.
std::vector<ParsedPart> parseBack(const std::string& body, const std::string& boundary) {
    std::vector<ParsedPart> parts;
    const std::string first = "--" + boundary + "\r\n";
    const std::string next = "\r\n--" + boundary + "\r\n";
    const std::string last = "\r\n--" + boundary + "--\r\n";
    EXPECT_TRUE(body.starts_with(first));
    EXPECT_TRUE(body.ends_with(last));
    std::size_t pos = first.size();
    const std::size_t end = body.size() - last.size();
    while (pos <= end) {
        std::size_t stop = body.find(next, pos);
        if (stop == std::string::npos || stop > end) {
            stop = end;
        }
        const std::string part = body.substr(pos, stop - pos);
        const std::size_t blank = part.find("\r\n\r\n");
        EXPECT_NE(blank, std::string::npos);
        parts.push_back({part.substr(0, blank + 2), part.substr(blank + 4)});
        pos = stop + next.size();
    }
    return parts;
}

TEST(Multipart, LaysOutFieldsAndFileByteForByte) {
    MultipartBody body("b0undary");
    body.addField("model_id", "whisper-tiny-en");
    body.addField("project_id", "");
    body.beginFile("file", "a \"b\"\\c\r\n\xC3\xA9.wav");
    body.appendContent(std::string("\x00\r\n--b0undary", 13));
    EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=b0undary");
    EXPECT_EQ(body.finish(),
              "--b0undary\r\n"
              "Content-Disposition: form-data; name=\"model_id\"\r\n\r\n"
              "whisper-tiny-en\r\n"
              "--b0undary\r\n"
              "Content-Disposition: form-data; name=\"project_id\"\r\n\r\n"
              "\r\n"
              "--b0undary\r\n"
              "Content-Disposition: form-data; name=\"file\"; "
              "filename=\"a \\\"b\\\"\\\\c%0D%0A\xC3\xA9.wav\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" +
                  std::string("\x00\r\n--b0undary", 13) + "\r\n--b0undary--\r\n");
}

TEST(Multipart, EmptyFileAloneAndOverheadMatches) {
    MultipartBody body("x");
    const std::size_t overhead = body.overhead("file", "empty.txt");
    body.beginFile("file", "empty.txt");
    const std::string out = body.finish();
    EXPECT_EQ(out.size(), overhead);
    const auto parts = parseBack(out, "x");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].content, "");
}

TEST(Multipart, RandomBoundariesAreFreshHexAndTheOnlyDifference) {
    const std::string audio(1000, '\x7f');
    auto build = [&audio] {
        auto body = MultipartBody::withRandomBoundary();
        EXPECT_TRUE(body.has_value());
        body->addField("model_id", "m");
        body->beginFile("file", "a.wav");
        body->appendContent(audio);
        const std::string boundary = body->boundary();
        return std::pair{boundary, body->finish()};
    };
    const auto [b1, body1] = build();
    const auto [b2, body2] = build();
    EXPECT_EQ(b1.size(), 60u);
    EXPECT_EQ(b1.find_first_not_of("0123456789abcdef"), std::string::npos) << b1;
    EXPECT_NE(b1, b2);

    auto neutral = [](std::string body, const std::string& boundary) {
        for (std::size_t at = body.find(boundary); at != std::string::npos;
             at = body.find(boundary, at)) {
            body.replace(at, boundary.size(), "B");
        }
        return body;
    };
    EXPECT_EQ(neutral(body1, b1), neutral(body2, b2));

    const auto parts = parseBack(body1, b1);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content, "m");
    EXPECT_EQ(parts[1].content, audio);
    EXPECT_EQ(parts[1].headers,
              "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
              "Content-Type: application/octet-stream\r\n");
}

TEST(BaseName, PosixAndWindowsRules) {
    struct Case {
        std::string path;
        std::string posix;
        std::string windows;
    };
    const Case cases[] = {
        {"clip.wav", "clip.wav", "clip.wav"},
        {"dir/sub/clip.wav", "clip.wav", "clip.wav"},
        {"dir/clip.wav//", "clip.wav", "clip.wav"},
        {"/", "/", "\\"},
        {"", ".", "."},
        {"dir\\clip.wav", "dir\\clip.wav", "clip.wav"},
        {"C:\\Users\\me\\clip.wav", "C:\\Users\\me\\clip.wav", "clip.wav"},
        {"C:clip.wav", "C:clip.wav", "clip.wav"},
        {"c:/a/b.wav", "b.wav", "b.wav"},
        {"C:\\", "C:\\", "\\"},
        {"a\"b\nc", "a\"b\nc", "a\"b\nc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(baseName(c.path, false), c.posix) << c.path;
        EXPECT_EQ(baseName(c.path, true), c.windows) << c.path;
    }
}

}  // namespace
}  // namespace tavrin::api
