#include "commands/app/root.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    tavrin::platform::initialiseProcess();
    tavrin::platform::finishProcess(
        tavrin::cmd::Execute(tavrin::platform::utf8Arguments(argc, argv)));
}
