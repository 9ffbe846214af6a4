#include "commands/app/root.hpp"
#include "platform/platform.hpp"

#ifdef TAVRIN_LAZY_CPU_PROBE
// The statically linked TLS library probes the processor from the start-up
// code of every run, before main; under a hypervisor each probing
// instruction traps and costs microseconds, a tenth of the start of a command
// that sends nothing. The library probes again when it is first initialised,
// so a probe asked for before main is skipped: only runs that start TLS pay.
namespace {
bool mainStarted = false;
}

extern "C" void __real_OPENSSL_cpuid_setup();
extern "C" void __wrap_OPENSSL_cpuid_setup() {
    if (mainStarted) {
        __real_OPENSSL_cpuid_setup();
    }
}
#endif

int main(int argc, char** argv) {
#ifdef TAVRIN_LAZY_CPU_PROBE
    mainStarted = true;
#endif
    tavrin::platform::initialiseProcess();
    tavrin::platform::finishProcess(
        tavrin::cmd::Execute(tavrin::platform::utf8Arguments(argc, argv)));
}
