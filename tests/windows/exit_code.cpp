// A stand-in for a program that ends with the exit code named by the
// TAVRIN_TEST_EXIT_CODE environment variable, or with 70000 (more than 16
// bits, which only Windows reports) when it is unset. Copied to ssh.exe it
// plays an ssh that fails; its arguments are ignored.

#include <cstdlib>

int main() {
    const char* code = std::getenv("TAVRIN_TEST_EXIT_CODE");
    return code != nullptr ? static_cast<int>(std::strtoul(code, nullptr, 10)) : 70000;
}
