// CantovelaLiveWallpaper: the command-line program inside the host bundle.

#include "host-tool/commands/program.hpp"

int main(int argc, char** argv) {
    return cantovela::host_tool::hostToolMain(argc, argv);
}
