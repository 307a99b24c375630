#pragma once
// The agent's command line and its step scripts.
//
//   wallpaper-agent --extension <appex> --out <dir> [--seconds S] [--fps F]
//                   [--mode M] [--suspended] [--settings <json>]
//                   [--snapshot <png>] [--log <file>] [--script <file>]
//   wallpaper-agent [--service] [--out <dir>] [other options but --extension]
//
// The second form (also with no arguments at all) runs as the system's
// service: the extension comes from the wallpaper store and the plug-in
// registry, --out is optional (no frames are written without it) and
// --seconds defaults to kMaxSeconds.
//
// A script holds one step a line; blank lines and lines starting with '#'
// are skipped:
//   acquire                      one surface per display, on the newest connection
//   update <mode> <active|suspended>
//   invalidate
//   snapshot <png>
//   settings <json>
//   connect                      a newer connection, acquiring through it
//   drop                         the newest connection's socket closed without "invalidate"
//   call <selector>              a method of the extension's protocol with nil arguments
//   wait <seconds>               frames are polled meanwhile
// Paths are the rest of the line (spaces kept, surrounding blanks trimmed).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace cantovela::wallpaper_agent {

inline constexpr std::string_view kErrorDomain = "WallpaperAgent";
enum class ErrorCode : std::int64_t {
    usage = 1,         // a malformed command line or script
    bundle = 2,        // the extension bundle is refused
    launch = 3,        // the extension could not be started or reached
    request = 4,       // a request failed or got an error reply
    extensionDied = 5, // the extension exited or the connection broke
    output = 6,        // a frame, snapshot or settings file could not be written
};
plat::Error agent_error(ErrorCode code, std::string description);

// Caps on what the command line and scripts may ask for.
inline constexpr double kMaxSeconds = 24 * 3600;
inline constexpr double kMaxFps = 240;
inline constexpr std::size_t kMaxModeBytes = 64;
inline constexpr std::size_t kMaxScriptBytes = 64 * 1024;
inline constexpr std::size_t kMaxScriptSteps = 4096;

struct Options {
    // Empty in service mode until the registered provider is chosen.
    std::filesystem::path extension;
    // Empty: frames are polled and shown but not written.
    std::filesystem::path out;
    // Run as the system's service (see above).
    bool service = false;
    double seconds = 2;
    double fps = 30;
    // The presentation mode's case name sent with each acquire.
    std::string mode = "default";
    bool suspended = false;
    std::optional<std::filesystem::path> settings;
    std::optional<std::filesystem::path> snapshot;
    std::optional<std::filesystem::path> log;
    std::optional<std::filesystem::path> script;
};

// The arguments after the program name. Fails (usage) on an unknown or
// incomplete option, a value out of range, without --extension or --out
// outside service mode, or --extension in service mode.
plat::Result<Options> parse_arguments(std::span<const std::string_view> arguments);
const char* usage_text();

// A mode or activity case name: 1 to kMaxModeBytes letters, digits or '_'.
bool is_case_name(std::string_view text);

struct Step {
    enum class Kind { acquire, update, invalidate, snapshot, settings, connect, drop, call, wait };
    Kind kind = Kind::acquire;
    // update
    std::string mode;
    bool active = true;
    // snapshot, settings
    std::filesystem::path path;
    // call: a selector of the extension's protocol
    std::string selector;
    // wait
    double seconds = 0;
    // 1-based line in the script
    std::size_t line = 0;
};

// Fails (usage) naming the line of the first malformed step.
plat::Result<std::vector<Step>> parse_script(std::string_view text);
// Reads at most kMaxScriptBytes of the file, then parses it.
plat::Result<std::vector<Step>> read_script(const std::filesystem::path& path);

} // namespace cantovela::wallpaper_agent
