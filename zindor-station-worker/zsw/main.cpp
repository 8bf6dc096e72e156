// Entry point of the station worker.
#include "zsw/worker_main.hpp"

int main(int argc, char** argv) { return zsw::WorkerMain(argc, argv); }
