// A lazy program's media group (FFmpeg, opened on first use) that could not
// be opened while the descriptors were exhausted opens a second later, and
// the video plays.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/clock.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/lazy/lazy.hpp"
#include "platform/media/media.hpp"
#include "support/eventually.hpp"
#include "support/exhausted_descriptors.hpp"
#include "support/retry_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/video_fixture.hpp"

extern char** environ;

namespace cantovela::testing {
namespace {

using plat::media::Asset;
using plat::media::Player;

// The writer's exit status, or -1.
int writeTestVideo(const std::filesystem::path& path) {
    const std::string program = LAZY_VIDEO_WRITER;
    std::string file = path.string();
    char* argv[] = {const_cast<char*>(program.c_str()), file.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(LazyMedia, AVideoPlaysASecondAfterItsLibrariesFailedToOpen) {
    TempDir dir("lazy-media");
    const auto path = dir / "video.mp4";
    ASSERT_EQ(writeTestVideo(path), 0);
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    RetryClock retries;

    {
        // One descriptor free: the asset's own copy of the file's takes it,
        // and FFmpeg's libraries find none.
        ExhaustedDescriptors exhausted(1);
        auto failed = Asset::open(fd.get());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, static_cast<std::int64_t>(plat::media::MediaError::decodeFailed));
        ASSERT_TRUE(failed.error().underlying);
        EXPECT_EQ(failed.error().underlying->code, 3587);
        EXPECT_NE(failed.error().underlying->description.find("Too many open files"), std::string::npos)
            << failed.error().underlying->description;
    }
    EXPECT_FALSE(Asset::open(fd.get())) << "tried again within the second";

    retries->advance(std::chrono::seconds(1));
    auto opened = Asset::open(fd.get());
    ASSERT_TRUE(opened) << opened.error().debugDescription();
    plat::ManualClock clock;
    auto player = Player::make(*opened, {.clock = &clock});
    ASSERT_TRUE(player) << player.error().debugDescription();
    (*player)->play();
    const double item = (*player)->itemTime(clock.mediaTime());
    ASSERT_TRUE(eventually([&] { return (*player)->hasNewPixelBuffer(item); }));
    auto frame = (*player)->copyPixelBuffer(item);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image->width(), 320u);
    EXPECT_EQ(readFrameMarker(*frame->image), 0);
    for (auto q : {Quadrant::topLeft, Quadrant::topRight, Quadrant::bottomLeft, Quadrant::bottomRight})
        EXPECT_TRUE(near(quadrantColour(*frame->image, q), expectedColour(q)));
}

} // namespace
} // namespace cantovela::testing
