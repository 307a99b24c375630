#pragma once
// tools/deskward on a fixture machine: two displays with their Spaces (the
// second with a second desktop, current), a wallpaper index, a screen-saver
// bundle and a registered extension. The tool runs as a program of the
// machine ("/usr/local/bin/deskward"), with "/usr/bin/pluginkit" the built
// stand-in.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deskward/fixture.hpp"
#include "platform/core/file_io.hpp"
#include "platform/json/json.hpp"
#include "platform/process/spawn.hpp"
#include "support/program_streams.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::testing {

struct ToolAnswer {
    int status = -1;
    std::string output; // standard output and standard error, mixed
    plat::json::Value value;
};

// A run with standard output and standard error kept apart.
struct ToolStreams {
    int status = -1;
    std::string out;
    std::string err;

    // Standard output's lines, without their line feeds.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < out.size()) {
            const std::size_t end = out.find('\n', start);
            if (end == std::string::npos) {
                result.push_back(out.substr(start));
                break;
            }
            result.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    // The last line of standard output as JSON (null when it is none).
    plat::json::Value answer() const {
        const auto all = lines();
        if (all.empty()) return nullptr;
        auto parsed = plat::json::parse(all.back());
        return parsed ? *parsed : plat::json::Value(nullptr);
    }
};

class DeskwardToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::filesystem::path tool = onMachine("/usr/local/bin/deskward");
        std::filesystem::create_directories(tool.parent_path());
        std::filesystem::create_symlink(DESKWARD_TOOL, tool);

        const auto& layout = machine_.machine().layout();
        display1_ = layout.displays[0].display.uuid->string();
        display2_ = layout.displays[1].display.uuid->string();
        space1_ = layout.displays[0].spaces[0].uuid;
        space2_ = layout.displays[1].spaces[0].uuid;
        ASSERT_TRUE(fixtureStore().install().ok());

        makeFolder("/Library/Screen Savers/Drift.saver");
        makeBundle("/Library/Screen Savers/Glow.appex", "com.example.glow", "3.2");
        ASSERT_TRUE(run({"/usr/bin/pluginkit", "-a", "/Library/Screen Savers/Glow.appex"}).status == 0);
    }

    // The index the machine starts with: a picture everywhere, the first
    // desktops of both displays and the unnamed space.
    WallpaperStore fixtureStore() const {
        WallpaperStore store;
        store.allSpacesAndDisplays(store::entry(store::imageSlot("/Library/Desktop Pictures/Hills.heic")))
            .space(space1_, std::nullopt, {{display1_, {}}})
            .space(space2_, std::nullopt, {{display2_, {}}})
            .space("");
        return store;
    }

    static plat::machine::Layout layout() {
        plat::machine::Layout layout = plat::machine::Layout::standard(2);
        layout.displays[1].spaces.push_back({7, 7, "SECOND-DESKTOP", 0});
        layout.displays[1].currentSpace = 1;
        return layout;
    }

    ToolAnswer run(std::vector<std::string> command, bool parse = false) {
        ToolAnswer answer;
        const std::string executable = command.front();
        command.erase(command.begin());
        plat::process::RunOptions options;
        options.input = plat::process::Stream::nullDevice;
        options.timeout = std::chrono::seconds(30);
        auto result = plat::process::run({executable, command, std::nullopt}, options);
        if (!result) {
            ADD_FAILURE() << result.error().debugDescription();
            return answer;
        }
        answer.status =
            result->termination.exited() ? result->termination.exitStatus : 128 + result->termination.signal;
        answer.output = result->output;
        if (parse && answer.status == 0) {
            auto parsed = plat::json::parse(answer.output);
            if (parsed)
                answer.value = *parsed;
            else
                ADD_FAILURE() << "not JSON: " << answer.output;
        }
        return answer;
    }

    ToolAnswer deskward(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "/usr/local/bin/deskward");
        return run(std::move(arguments), true);
    }

    // The tool with its standard output and standard error in two files
    // beside the machine; at most 30 s.
    ToolStreams streams(const std::vector<std::string>& arguments) {
        ProgramStreams ran = runProgram(onMachine("/usr/local/bin/deskward"), arguments, machine_.root());
        return ToolStreams{ran.status, std::move(ran.out), std::move(ran.err)};
    }

    DeskwardMachine machine_{layout()};
    std::string display1_, display2_, space1_, space2_;
};

} // namespace cantovela::testing
