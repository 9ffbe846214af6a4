#pragma once

#include <string_view>

namespace tavrin::build {

// Fixed when the program is built; defined in a generated source file so
// that a new build date recompiles only that file.
extern const std::string_view Version;
extern const std::string_view Commit;
extern const std::string_view BuildDate;

// The service origin, and the API base URL that is the default of api_url.
inline constexpr std::string_view DefaultOrigin = "https://" TAVRIN_CONSOLE_HOST;
inline constexpr std::string_view DefaultApiUrl = "https://" TAVRIN_CONSOLE_HOST "/api/v1";

}  // namespace tavrin::build
