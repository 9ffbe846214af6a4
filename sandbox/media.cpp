/*
 * Makes and inspects raw bytes with OpenSSL and zlib: digests, random tokens, PNG pictures and the
 * length of WAV audio. Both public digest forms share one SHA-256 routine and differ only in how
 * they hand out its 32 bytes; the random token goes through the same hexadecimal writer. The
 * picture maker hashes its seed, paints RGB rows from the digest bytes, compresses them and wraps
 * the result in PNG chunks. Nothing here keeps state between calls.
 */
#include "media.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <vector>

namespace sandbox {

namespace {

std::string toHex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high four bits go first, so the byte 0x3C becomes "3c".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

// PNG stores integers with the most significant byte first, so 256 goes out as 00 00 01 00
// whatever the host's own byte order.
void putBigEndian(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Length, type, data, and the CRC over type and data.
void putChunk(std::string& out, std::string_view type, std::string_view data) {
    // The length counts the data alone, so an empty chunk such as IEND carries 0.
    putBigEndian(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body.append(data);
    out.append(body);
    // The inner call with Z_NULL yields zlib's starting value. Joining type and data in one buffer
    // lets a single outer call cover both.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                            static_cast<uInt>(body.size()));
    putBigEndian(out, static_cast<std::uint32_t>(crc));
}

// Builds a number from n bytes, least significant first: 44 AC 00 00 gives 0xAC44, or 44100. The
// caller must have checked that at + n lies within b, and n may be at most 4 because the result
// has 32 bits.
std::uint32_t readLittle(std::string_view b, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    }
    return v;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    const auto md = sha256(bytes);
    return toHex(md.data(), md.size());
}

std::string sha256Raw(std::string_view bytes) {
    const auto md = sha256(bytes);
    return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

std::expected<std::string, std::string> randomHex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
        return std::unexpected("the random source failed");
    }
    return toHex(buf.data(), n);
}

std::expected<std::string, std::string> renderPng(std::string_view seed, std::uint32_t width,
                                                  std::uint32_t height) {
    // Two colours and a disc position taken from the seed's digest: a sky
    // gradient with a sun, recognisably different for different prompts.
    const auto md = sha256(seed);
    const double top[3] = {md[0] / 2.0, md[1] / 2.0, 96.0 + md[2] / 2.0};
    const double bottom[3] = {128.0 + md[3] / 2.0, 64.0 + md[4] / 4.0, md[5] / 3.0};
    // The centre falls between 0.25 and 0.75 of the width and between 0.35 and 0.6 of the height,
    // and the radius stays under a quarter of the shorter side.
    const double cx = width * (0.25 + md[6] / 512.0);
    const double cy = height * (0.35 + md[7] / 1024.0);
    const double radius = std::min(width, height) * (0.12 + md[8] / 2048.0);

    std::string raw;
    // Each row is one filter byte plus three bytes per pixel: 256 by 256 pixels need 769 * 256 =
    // 196864 bytes.
    raw.reserve((static_cast<std::size_t>(width) * 3 + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');  // filter type None
        // Runs from 0 in the first row to 1 in the last. A picture one row high would divide by
        // zero, so it takes the top colour.
        const double t = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
        for (std::uint32_t x = 0; x < width; ++x) {
            const double dx = x - cx;
            const double dy = y - cy;
            const bool sun = dx * dx + dy * dy <= radius * radius;
            for (int c = 0; c < 3; ++c) {
                double v = top[c] + (bottom[c] - top[c]) * t;
                if (sun) {
                    v = c == 2 ? 120.0 : 250.0 - c * 30.0;
                }
                raw.push_back(static_cast<char>(static_cast<unsigned char>(std::lround(v))));
            }
        }
    }

    // compress2 reads packedSize as the room it has and overwrites it with the length it used,
    // hence the resize afterwards.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        return std::unexpected("compressing the image failed");
    }
    packed.resize(packedSize);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    putBigEndian(header, width);
    putBigEndian(header, height);
    // The explicit length keeps the zero bytes; without it the string would end after the second
    // byte.
    header +=
        std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, filter, no interlace
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", packed);
    putChunk(png, "IEND", "");
    return png;
}

std::optional<double> wavSeconds(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
        return std::nullopt;
    }
    std::uint32_t byteRate = 0;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string_view id = b.substr(at, 4);
        const std::uint32_t size = readLittle(b, at + 4, 4);
        if (id == "fmt " && at + 8 + 12 <= b.size()) {
            byteRate = readLittle(b, at + 8 + 8, 4);
        } else if (id == "data") {
            // Without a byte rate read from an earlier "fmt " chunk there is nothing to divide by.
            if (byteRate == 0) {
                return std::nullopt;
            }
            // The size field may claim more than the file holds, so the bytes present set the
            // limit: 48000 of them at 32000 a second are 1.5 seconds.
            const std::size_t available = b.size() - (at + 8);
            return static_cast<double>(std::min<std::size_t>(size, available)) / byteRate;
        }
        // Chunks are padded to an even length that the size field leaves out, so one of 5 bytes
        // moves the position on by 14.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace sandbox
