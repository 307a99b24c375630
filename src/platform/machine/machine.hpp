#pragma once
// The simulated Mac. Every absolute macOS path the system uses is resolved
// under the machine root, which the MACHINE_ROOT environment variable names
// (the real root "/" when it is unset). The root's "machine.json" describes
// the machine.
//
// machine.json keys read here (all optional):
//   "user"             short user name, one path component (default "user")
//   "home"             absolute macOS path of the home folder (default
//                      "/Users/<user>"); null means the machine has no home
//   "groupContainers"  object: group identifier -> container URL text
//   "osVersion"        "major[.minor[.patch]]" (default "15.0.0")
//   "hostUUID"         the host's UUID (names the current-host preferences)
//   "displays"         array of display objects, in the window server's
//                      order (see Display below):
//                        "id"      display id, 1 ... 2^32-1; absent: none
//                        "uuid"    display UUID text; absent: none
//                        "name"    localized name (default "Display <n>")
//                        "frame"   {"x","y","width","height"} in points
//                                  (default 0, 0, 1920, 1080)
//                        "scale"   backing scale factor (default 1)
//                        "screen"  listed among the screens (default true)
//                        "main"    the main screen (default false)
//                        "active"  the display is active (default true)
//                        "rotation" degrees, 0 <= r < 360 (default 0)
//                        "modes"   array of display modes (default none):
//                                  {"width","height"} in points (finite,
//                                  > 0), "ioFlags" (unsigned 32-bit,
//                                  default 0), "usableForDesktopGUI"
//                                  (boolean, default true)
//   "managedDisplaySpaces"  the window server's managed Spaces array, taken
//                      as given (records of any shape)
//   "reduceMotion", "lowPowerMode"   booleans (default false)
//   "protectedFolders" array of macOS paths ("/..." or "~/...") whose
//                      contents need scoped access
//
// Every read is fresh: each call stats machine.json and parses it again
// only when its device, inode, size or nanosecond modification time
// changed (or when it was modified so recently that a change within the
// same timestamp tick could go unseen). A key of the wrong type fails only
// the lookups of that key.
//
// The lookups only build paths; they never create folders.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/files/paths.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/value.hpp"

namespace plat::machine {

inline constexpr std::string_view kRootVariable = "MACHINE_ROOT";
inline constexpr std::string_view kDescriptionFile = "machine.json";

inline constexpr std::string_view kErrorDomain = "plat.machine";
enum class ErrorCode : std::int64_t {
    noHomeDirectory = 1,    // neither machine.json nor $HOME gives a home folder
    invalidPath = 2,        // a macOS path that is not absolute and not "~"-based
    invalidDescription = 3, // machine.json unreadable, too large, not JSON or a key of the wrong type
    noHostUuid = 4,         // machine.json names no host UUID
    noMachineRoot = 5,      // a write that needs MACHINE_ROOT without one
    unknownScreen = 6,      // a screen that the machine does not have
    invalidState = 7,       // a state file beside machine.json that is malformed
};

// machine.json is read whole up to this size; a larger file is refused.
inline constexpr std::size_t kMaxDescriptionBytes = 1 << 20;
inline constexpr std::size_t kMaxDescriptionDepth = 32;
// Caps on the lists of machine.json.
inline constexpr std::size_t kMaxDisplays = 64;
inline constexpr std::size_t kMaxDisplayModes = 256;
inline constexpr std::size_t kMaxProtectedFolders = 256;
inline constexpr std::size_t kMaxNameBytes = 1024;

inline constexpr std::string_view kDefaultOsVersion = "15.0.0";

Error machineError(ErrorCode code, std::string description);

// One plain path component: not empty, not "." or "..", without '/' or NUL.
bool isPathComponent(std::string_view name);

// The machine root: $MACHINE_ROOT, or "/" when unset or empty.
std::filesystem::path root();
// Whether MACHINE_ROOT names a machine root.
bool hasMachineRoot();

// machine.json of the current root as a JSON object; an empty object when the
// file does not exist or MACHINE_ROOT is unset. Fails when it cannot be read, exceeds
// kMaxDescriptionBytes or kMaxDescriptionDepth, or is not a JSON object.
Result<json::Value> description();

// The user's home folder on the machine. Under a machine root it is the
// folder machine.json names under "home" (default "/Users/<user>", user from
// "user", default "user"), resolved under the root. Without a machine root it
// is $HOME. Fails when neither gives a path.
Result<std::filesystem::path> homeDirectory();

// Translates an absolute macOS path ("/System/Library/...") to its place
// under the root; "~" and "~/..." expand to the home folder. "." and ".."
// components are resolved by text and never lead above the root.
Result<std::filesystem::path> resolve(std::string_view macPath);

// The place an absolute path names on the machine: the path itself when it
// lies under the root (a real path already, files::macPathUnderRoot), else a
// macOS path under the root. Without a machine root a path is its own place.
files::RootedPath placeOfPath(const std::filesystem::path& path);

// placeOfPath with the links on the way resolved inside the machine
// (files::resolveLinks), as a Mac follows them; its errors.
Result<files::RootedPath> resolvedPlaceOfPath(const std::filesystem::path& path);

// The app-group container "~/Library/Group Containers/<group>", or nothing
// when the machine gives no container for the group (no home folder, or an
// identifier that is empty or not a single path component). machine.json
// may override a group's container URL under "groupContainers". An override
// with a file system path names a place on the machine and comes back as the
// file URL of its real path (placeOfPath), so "file:///" is the root itself;
// any other URL (for example one with no file system path) is taken as given.
// A malformed machine.json counts as absent here.
std::optional<Url> appGroupContainerUrl(std::string_view group);

// ---- The machine's log ----

// The machine's log file: one line per entry, appended by every program that
// sends its entries there.
inline constexpr std::string_view kMachineLogPath = "/var/log/system.log";

// Sends this process's log entries to the machine's log (kMachineLogPath
// under the root) instead of standard error, for a program whose standard
// error is no place for them.
void sendLogToMachineLog();

// ---- The operating system ----

struct OsVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    // "major.minor.patch".
    std::string string() const;
    // "major[.minor[.patch]]" of decimal numbers up to 999999; nothing
    // otherwise.
    static std::optional<OsVersion> parse(std::string_view text);

    friend auto operator<=>(const OsVersion&, const OsVersion&) = default;
};

// "osVersion" (kDefaultOsVersion when absent).
Result<OsVersion> osVersion();

// "hostUUID"; fails with noHostUuid when absent.
Result<Uuid> hostUuid();

// ---- Displays and screens ----

// A rectangle in points; the origin is its lower-left corner in global
// screen coordinates.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// One mode of a display (CGDisplayMode).
struct DisplayMode {
    double width = 0;
    double height = 0;
    std::uint32_t ioFlags = 0;
    bool usableForDesktopGUI = true;
    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// The I/O flag of a display's default mode.
inline constexpr std::uint32_t kDisplayModeIsDefault = 0x4;

// One display of machine.json. A display without an id models a screen
// whose device description has no screen number; one without a UUID a
// display for which no UUID can be made.
struct Display {
    std::optional<std::uint32_t> id;
    std::optional<Uuid> uuid;
    std::string name;
    Rect frame{0, 0, 1920, 1080};
    double scale = 1;
    bool isScreen = true;
    bool isMain = false;
    bool isActive = true;
    // Degrees (CGDisplayRotation).
    double rotation = 0;
    // Every mode, in list order (CGDisplayCopyAllDisplayModes).
    std::vector<DisplayMode> modes;
    // Position in "displays".
    std::size_t index = 0;

    friend bool operator==(const Display&, const Display&) = default;
};

// Every display in "displays" order. Fails with invalidDescription when the
// list or an entry is malformed: a key of the wrong type, an id of 0 or
// above 2^32-1, a text that is no UUID, a frame or scale that is not finite
// (negative sizes and a scale <= 0 included), ids or UUIDs given twice, more
// than one main display, a main display that is no screen, a name over
// kMaxNameBytes, more than kMaxDisplays entries, a rotation outside 0...360
// (360 excluded), a mode that is no object, has no finite positive width and
// height or a flag of the wrong type, or more than kMaxDisplayModes modes.
Result<std::vector<Display>> displays();
// The displays that are screens, in "displays" order.
Result<std::vector<Display>> screens();
// The screen marked main, else the first screen; nothing without screens.
Result<std::optional<Display>> mainScreen();

// CGMainDisplayID: the id of the main screen (mainScreen()); 0 when there is
// none, it has no id or machine.json is malformed.
std::uint32_t mainDisplayId();
// CGDisplayBounds: the frame of the display with that id; nothing when no
// display has it or machine.json is malformed.
std::optional<Rect> displayBounds(std::uint32_t id);
// CGDisplayCopyAllDisplayModes: the modes of the display with that id, in
// list order (empty when it lists none); nothing when no display has it or
// machine.json is malformed.
std::optional<std::vector<DisplayMode>> displayModes(std::uint32_t id);
// CGDisplayRotation: degrees; 0 for an unknown display.
double displayRotation(std::uint32_t id);

// The UUID of the display with that id (any display of the list, screen or
// not); nothing when no display has it, it has no UUID or machine.json is
// malformed.
std::optional<Uuid> displayUuid(std::uint32_t id);
// The id of the display with that UUID; 0 when no display has it (or has
// it without an id), the text is no UUID or machine.json is malformed.
// Texts compare as UUIDs, so the case of the hex digits does not matter.
std::uint32_t displayId(const Uuid& uuid);
std::uint32_t displayId(std::string_view uuidText);
// Whether a display with that id exists and is active.
bool displayIsActive(std::uint32_t id);

// The window server's managed Spaces: "managedDisplaySpaces" converted to
// property-list values as given, malformed records included (objects
// become dictionaries, JSON integers signed or unsigned integers, other
// numbers reals). JSON has values a property list lacks: a null inside
// becomes empty data, a value no caller reads as anything it expects.
// Nothing when the key is absent or null, or machine.json cannot be read.
std::optional<plist::Value> managedDisplaySpaces();

// The JSON conversion managedDisplaySpaces() applies.
plist::Value plistFromJson(const json::Value& value);

// The machine.json object of a display, as displays() reads it back (the
// index is its place in the array and is not written).
json::Value displayDescription(const Display& display);

// ---- Settings ----

Result<bool> reduceMotion();
Result<bool> lowPowerMode();

// ---- Protected folders ----

// "protectedFolders" as standardized absolute macOS paths ("~" expanded to
// the home folder's macOS path; "." and ".." resolved by text; no trailing
// "/"). Fails with invalidDescription for an entry that is not an absolute
// or "~"-based path, or more than kMaxProtectedFolders entries.
Result<std::vector<std::string>> protectedFolders();
// The protected folder that is macPath or holds it (compared by text after
// standardizing macPath the same way); nothing when none does.
Result<std::optional<std::string>> protectedFolderHolding(std::string_view macPath);
// The same for a path under the machine root (as resolve() gives it): the
// protected folder's place under the root. A path outside the root is held
// by none.
Result<std::optional<std::filesystem::path>> protectedFolderHoldingPath(const std::filesystem::path& path);

// Resolves "." and ".." of an absolute macOS path by text ("/" for the
// root); ".." at the top stays at "/".
std::string standardizedMacPath(std::string_view macPath);

} // namespace plat::machine
