// lazy-video-writer PATH: writes the test video (support/video_fixture.hpp)
// for the lazy program's media test, which cannot encode one itself.

#include <cstdio>
#include <string>

#include "support/video_fixture.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lazy-video-writer PATH\n");
        return 2;
    }
    const std::string error = cantovela::testing::writeVideo(argv[1]);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
