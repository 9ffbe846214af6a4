#pragma once

// The build's version, commit and date, from the same CMake values as the
// tool's own but in a file of the sandbox's: it shares no code with src/.
// Defined in a generated source, so a new build date recompiles only that.
namespace sandbox::build {

extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kBuildDate;

}  // namespace sandbox::build
