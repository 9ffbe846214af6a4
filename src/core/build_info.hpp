#pragma once

#include <string_view>

namespace tavrin::build {

inline constexpr std::string_view Version = TAVRIN_VERSION;
inline constexpr std::string_view Commit = TAVRIN_COMMIT;
inline constexpr std::string_view BuildDate = TAVRIN_BUILD_DATE;
inline constexpr std::string_view ConsoleHost = TAVRIN_CONSOLE_HOST;

// The service origin, and the API base URL that is the default of api_url.
inline constexpr std::string_view DefaultOrigin = "https://" TAVRIN_CONSOLE_HOST;
inline constexpr std::string_view DefaultApiUrl = "https://" TAVRIN_CONSOLE_HOST "/api/v1";

}  // namespace tavrin::build
