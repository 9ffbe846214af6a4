/*
 * Opens a command's input file and reads it through a size cap; read is appendTo on a fresh
 * string.
 */
#include "commands/kit/input_file.hpp"

#include <utility>

namespace tavrin::cmd {

Result<InputFile> InputFile::open(const std::string& path, std::string_view whenEmpty) {
    if (path.empty()) {
        return fail(std::string(whenEmpty));
    }
    TAVRIN_TRY_VALUE(platform::InputFile file, platform::InputFile::open(path));
    return InputFile(std::move(file), path);
}

Result<InputFile::Read> InputFile::appendTo(std::string& out, std::size_t limit) {
    // The extra byte tells a full file from an oversized one: with a limit of 10, 10 bytes fit and
    // 11 are over. A limit of the largest size_t would wrap the cap to 0.
    TAVRIN_TRY_VALUE(const std::size_t added, file_.appendTo(out, limit + 1));
    return Read{added, added > limit};
}

Result<InputFile::Contents> InputFile::read(std::size_t limit) {
    Contents contents;
    TAVRIN_TRY_VALUE(const Read taken, appendTo(contents.bytes, limit));
    contents.overLimit = taken.overLimit;
    return contents;
}

}  // namespace tavrin::cmd
