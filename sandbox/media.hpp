#pragma once

// Bytes the sandbox makes or inspects: digests, random tokens, PNG images
// and the length of WAV audio.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits, or as the 32
// raw bytes.
std::string sha256Hex(std::string_view bytes);
std::string sha256Raw(std::string_view bytes);

// n random bytes from the system's secure source, as 2n hexadecimal digits.
std::expected<std::string, std::string> randomHex(std::size_t n);

// A complete PNG file (8-bit RGB, no interlace) of the given size whose
// picture follows from the seed text: the same prompt gives the same image.
std::expected<std::string, std::string> renderPng(std::string_view seed, std::uint32_t width,
                                                  std::uint32_t height);

// Seconds of audio in a RIFF/WAVE file; nullopt when the bytes are not one.
std::optional<double> wavSeconds(std::string_view bytes);

}  // namespace sandbox
