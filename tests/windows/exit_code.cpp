// A stand-in for a program that ends with the exit code named by the
// TAVRIN_TEST_EXIT_CODE environment variable, or with 70000 (more than 16
// bits, which only Windows reports) when it is unset. Copied to ssh.exe it
// plays an ssh that fails; its arguments are ignored. With the code "keys"
// it tells what of its environment it got instead: 100, plus 1 with
// TAVRIN_API_KEY, plus 2 with TAVRIN_TOKEN (either in any case), plus 4
// without TAVRIN_TEST_KEPT.

#include <cstdlib>
#include <string_view>

int main() {
    const char* code = std::getenv("TAVRIN_TEST_EXIT_CODE");
    if (code != nullptr && std::string_view(code) == "keys") {
        return 100 + (std::getenv("TAVRIN_API_KEY") != nullptr ? 1 : 0) +
               (std::getenv("TAVRIN_TOKEN") != nullptr ? 2 : 0) +
               (std::getenv("TAVRIN_TEST_KEPT") == nullptr ? 4 : 0);
    }
    return code != nullptr ? static_cast<int>(std::strtoul(code, nullptr, 10)) : 70000;
}
