// The exported interface: constants, argument rules, the renderer build, the
// symbols the executable exports, and the process's feed against the signed
// main-app-sim with the real peer check.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "native-runtime/wallpaper-runtime/renderer_build.hpp"
#include "platform/identity/audit_token.hpp"
#include "support/eventually.hpp"
#include "support/signed_main_app_sim.hpp"

namespace {

TEST(FeedExportsTest, ConstantsAreThoseOfTheWireFormat) {
    EXPECT_EQ(tg_wallpaper_band_count(), 64u);
    EXPECT_EQ(tg_wallpaper_frame_floats(), 345u);
    EXPECT_EQ(tg_wallpaper_held_index(), 344u);
    EXPECT_EQ(tg_wallpaper_display_height_index(), 326u);
    EXPECT_EQ(tg_wallpaper_max_media_bytes(), 4194304u);
    EXPECT_EQ(tg_wallpaper_protocol_version(), 10u);
}

TEST(FeedExportsTest, RendererBuildIsTheConfigured64HexCharacters) {
    std::array<std::uint8_t, 65> out;
    out.fill('#');
    tg_wallpaper_renderer_build(out.data());
    EXPECT_EQ(out[64], '#');
    const std::string text(out.begin(), out.begin() + 64);
    EXPECT_EQ(text, CANTOVELA_RENDERER_BUILD_HEX);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::memcmp(CANTOVELA_RENDERER_BUILD, out.data(), 64), 0);
    EXPECT_EQ(sizeof CANTOVELA_RENDERER_BUILD, 64u);
    tg_wallpaper_renderer_build(nullptr);
}

TEST(FeedExportsTest, NullPointersAndShortBuffersAreAnsweredWithoutWriting) {
    tg_wallpaper_control_permit(nullptr, 0, 0);
    std::uint64_t sequence = 5;
    std::array<float, 345> values;
    values.fill(-1.0f);
    double reserve = -1.0;
    EXPECT_FALSE(tg_wallpaper_copy_frame(&sequence, values.data(), 344, &reserve));
    EXPECT_FALSE(tg_wallpaper_copy_frame(nullptr, values.data(), 345, &reserve));
    EXPECT_FALSE(tg_wallpaper_copy_frame(&sequence, values.data(), 345, nullptr));
    EXPECT_FALSE(tg_wallpaper_copy_frame(&sequence, values.data(), 345, &reserve)); // no permit
    EXPECT_EQ(sequence, 5u);
    EXPECT_EQ(values[0], -1.0f);
    EXPECT_EQ(reserve, -1.0);

    EXPECT_EQ(tg_wallpaper_media_revision(nullptr), 0u);
    std::size_t length = 77;
    EXPECT_EQ(tg_wallpaper_media_revision(&length), 0u);
    EXPECT_EQ(length, 0u);
    std::uint8_t byte = 3;
    EXPECT_FALSE(tg_wallpaper_copy_media(1, nullptr, 10));
    EXPECT_FALSE(tg_wallpaper_copy_media(1, &byte, 1));
    EXPECT_EQ(byte, 3);
}

// Dynamic symbols this executable defines, by name, with their nm type.
std::vector<std::pair<std::string, char>> exported_symbols() {
    std::vector<std::pair<std::string, char>> symbols;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return symbols;
    FILE* nm = ::popen(("nm -D --defined-only '" + self.string() + "' 2>/dev/null").c_str(), "r");
    if (!nm) return symbols;
    char line[1024];
    while (std::fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string address, name;
        char type = 0;
        if (fields >> address >> type >> name) symbols.emplace_back(name, type);
    }
    ::pclose(nm);
    return symbols;
}

TEST(FeedExportsTest, InterfaceIsExportedUnmangledFromTheExecutable) {
    const std::vector<std::string> functions = {
        "tg_wallpaper_band_count",           "tg_wallpaper_frame_floats",    "tg_wallpaper_held_index",
        "tg_wallpaper_display_height_index", "tg_wallpaper_max_media_bytes", "tg_wallpaper_protocol_version",
        "tg_wallpaper_feed_error",           "tg_wallpaper_control_permit",  "tg_wallpaper_copy_frame",
        "tg_wallpaper_media_revision",       "tg_wallpaper_copy_media",      "tg_wallpaper_renderer_build",
        "tg_wallpaper_peer_identity",        "tg_wallpaper_metal_create",    "tg_wallpaper_metal_resize",
        "tg_wallpaper_metal_draw",           "tg_wallpaper_metal_retire_drawables",
        "tg_wallpaper_metal_destroy",
    };
    const auto symbols = exported_symbols();
    ASSERT_FALSE(symbols.empty()) << "nm -D printed nothing";
    auto type_of = [&](const std::string& name) -> char {
        for (const auto& [n, t] : symbols)
            if (n == name) return t;
        return 0;
    };
    for (const std::string& name : functions) {
        SCOPED_TRACE(name);
        EXPECT_EQ(type_of(name), 'T');
        EXPECT_NE(::dlsym(RTLD_DEFAULT, name.c_str()), nullptr);
    }
    EXPECT_EQ(type_of("CANTOVELA_RENDERER_BUILD"), 'R');
    const void* data = ::dlsym(RTLD_DEFAULT, "CANTOVELA_RENDERER_BUILD");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, CANTOVELA_RENDERER_BUILD_HEX, 64), 0);
    // Nothing else of the runtime leaks out under a tg_wallpaper_ name.
    for (const auto& [name, type] : symbols) {
        if (name.rfind("tg_wallpaper_", 0) == 0) {
            EXPECT_NE(std::find(functions.begin(), functions.end(), name), functions.end()) << name;
        }
    }
}

// main-app-sim, signed as the main application, serving its generator on the
// data socket of a machine root whose trust store knows the build's key.
cantovela::testing::SignedMainAppSim::Options signed_main_app_sim() {
    return {MAIN_APP_SIM, CANTOVELA_SIGNING_PUBLIC_KEY, CANTOVELA_TEAM_ID, {"--generate"}};
}

using cantovela::testing::eventually;

TEST(FeedExportsTest, StreamsFromTheSignedMainApplicationUnderAPermit) {
    cantovela::testing::SignedMainAppSim server(signed_main_app_sim());
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(server.ready_line().rfind("ready ", 0), 0u) << server.ready_line();
    const auto token = plat::identity::auditTokenForPid(server.pid());
    ASSERT_TRUE(token) << token.error().debugDescription();

    tg_wallpaper_control_permit(token->bytes().data(), 3, 4);
    std::uint64_t sequence = 0;
    std::array<float, 345> values{};
    double reserve = 0;
    ASSERT_TRUE(eventually([&] {
        return tg_wallpaper_copy_frame(&sequence, values.data(), values.size(), &reserve);
    })) << "feed error "
        << tg_wallpaper_feed_error();
    EXPECT_EQ(tg_wallpaper_feed_error(), 0);
    EXPECT_EQ(values[0], 1.0f);

    std::size_t length = 0;
    std::uint64_t revision = 0;
    ASSERT_TRUE(eventually([&] { return (revision = tg_wallpaper_media_revision(&length)) != 0; }));
    std::string media(length, '\0');
    ASSERT_TRUE(eventually([&] {
        revision = tg_wallpaper_media_revision(&length);
        media.resize(length);
        return revision != 0 &&
               tg_wallpaper_copy_media(revision, reinterpret_cast<std::uint8_t*>(media.data()), media.size());
    }));
    EXPECT_NE(media.find("\"title\":\"Harbour Lights\""), std::string::npos);

    tg_wallpaper_control_permit(nullptr, 0, 0);
    EXPECT_FALSE(tg_wallpaper_copy_frame(&sequence, values.data(), values.size(), &reserve));
}

} // namespace
