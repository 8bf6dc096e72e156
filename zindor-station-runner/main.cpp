// Entry point of the station runner.
#include "zsr/runner_main.hpp"

int main(int argc, char** argv) { return zsr::RunnerMain(argc, argv); }
