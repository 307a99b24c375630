#pragma once
// Recognising the program's command line. Each command word is recognised
// on its own from the arguments (the program path left out); the program
// then decides in a fixed order what to run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-tool/staging/wallpaper_folder_access.hpp"

namespace cantovela::host_tool {

namespace word {
inline constexpr std::string_view planActivation = "--plan-activation";
inline constexpr std::string_view authorizeWallpaperCache = "--authorize-wallpaper-cache";
inline constexpr std::string_view authorizeTahoeVideos = "--authorize-tahoe-videos";
inline constexpr std::string_view stageBackground = "--stage-background";
inline constexpr std::string_view preparePreviewBackground = "--prepare-preview-background";
inline constexpr std::string_view registerExtension = "--register";
inline constexpr std::string_view status = "--status";
inline constexpr std::string_view applyRestored = "--apply-restored";
inline constexpr std::string_view refresh = "--refresh";
inline constexpr std::string_view reload = "--reload";
inline constexpr std::string_view reconnect = "--reconnect";
inline constexpr std::string_view pauseInLowPower = "--pause-in-low-power";
} // namespace word

// The command words the arguments carry, each recognised independently:
//   planActivation   2 arguments, the first "--plan-activation"
//   stage            4 arguments, the first "--stage-background"
//   preview          4 arguments, the first "--prepare-preview-background"
//   authorize        the arguments are exactly one of the two authorize words
//   refresh, applyRestored, registers, status
//                    the arguments are exactly that one word
//   pauseInLowPower  4 arguments, the fourth "--pause-in-low-power",
//                    whatever the first
//   reconnect        the first "--reconnect" with 3 arguments, or 4 with the
//                    pause word
//   reload           1 or 2 arguments, the first "--reload"
struct CommandFlags {
    bool planActivation = false;
    bool stage = false;
    bool preview = false;
    std::optional<staging::WallpaperFolderKind> authorize;
    bool refresh = false;
    bool pauseInLowPower = false;
    bool reconnect = false;
    bool applyRestored = false;
    bool reload = false;
    bool registers = false;
    bool status = false;
    friend bool operator==(const CommandFlags&, const CommandFlags&) = default;
};

CommandFlags recognizeCommandFlags(const std::vector<std::string>& arguments);

// What the program runs, decided from the flags in the program's order:
// plan activation, authorization, an invalid command line (none of stage,
// preview, refresh, reconnect, apply restored, register, reload and status),
// register, status, apply restored, refresh, stage or preview, then reload
// and reconnect.
enum class Command {
    invalid,
    planActivation,
    authorize,
    registers,
    status,
    applyRestored,
    refresh,
    stage,
    preview,
    reload,
    reconnect,
};

Command commandOf(const CommandFlags& flags);

// Whether the command reads the wallpaper store (and the values computed
// after it) before it runs.
bool readsWallpaperStore(Command command);

} // namespace cantovela::host_tool
