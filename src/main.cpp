#include "cmd/root/root.hpp"

int main(int argc, char** argv) { return tavrin::cmd::Execute(argc, argv); }
