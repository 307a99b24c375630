/*
 * Is the host tool's single entry point: it collects the arguments and recognises the command,
 * computes the process-wide values step by step, and stops as soon as the chosen command has what
 * it needs. Planning, authorising and an invalid command line end before the bundle is looked up.
 * Registering ends before the store is read. Status, staging, restoring and the restart flows read
 * the store and the screens first. Almost every path ends through exitProcess; only staging
 * returns a status to the caller.
 */
#include "host-tool/commands/program.hpp"

#include <cerrno>

#include "cantovela/signing_identities.hpp"
#include "host-tool/commands/answers.hpp"
#include "host-tool/commands/extension_registration.hpp"
#include "host-tool/commands/refresh_targets.hpp"
#include "host-tool/commands/restart_flow.hpp"
#include "host-tool/commands/restored_desktop.hpp"
#include "host-tool/commands/staging_commands.hpp"
#include "host-tool/commands/store_reading.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "host-tool/staging/background_stager.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "platform/files/files.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"

namespace cantovela::host_tool {

namespace {

constexpr std::string_view kRegisteredMessage = "Registered bundled wallpaper extension";
constexpr std::string_view kRestoreUnconfirmedMessage =
    "WallpaperAgent did not confirm the restored desktop choices.";

// Cancelling is an answer, not a failure: both outcomes exit with status 0, and only the printed
// word differs.
[[noreturn]] void answerAuthorization(staging::WallpaperFolderKind kind) {
    printLine(staging::authorizeWallpaperFolder(kind) ? "authorized" : "cancelled");
    exitProcess(0);
}

[[noreturn]] void planActivation(const HostToolValues& values) {
    // The plan's destination is the second command-line word. A failure is reported as an
    // inspect-phase diagnostic and ends with status 1.
    if (auto written = writeActivationPlan(values.arguments[1], values.extensionIdentifier); !written) {
        emitDiagnostic(written.error(), phase::inspect);
        exitProcess(1);
    }
    exitProcess(0);
}

} // namespace

plat::Result<void> writeActivationPlan(std::string_view path, std::string_view provider) {
    auto plan = WallpaperSelection::extensionSelection(provider);
    if (!plan) return plan.error();
    // The plan is encoded before the destination is checked, so a plan that cannot be built or
    // encoded fails without touching the file system.
    auto bytes = plat::plist::write(plat::plist::Value(std::move(*plan)), plat::plist::Format::binary);
    if (!bytes) return bytes.error();
    const staging::Url url = staging::commandLineFileURL(path);
    // A command-line path with no file-system form fails as a missing file for a write, before any
    // path resolution is tried.
    if (!url.fileSystemPath()) return plat::fileError(ENOENT, plat::FileOperation::write);
    auto file = staging::commandLinePath(url, false);
    if (!file) return file.error();
    // Written atomically, so a reader of the path sees either the previous file or the complete
    // new plan.
    return plat::files::writeFileAtomically(*file, *bytes);
}

int hostToolMain(int argc, char** argv) {
    // Standard output and standard error carry the answers only.
    plat::machine::sendLogToMachineLog();
    HostToolValues values;
    // 1-2. The identifier, the arguments and their command words.
    values.extensionIdentifier = std::string(build::EXTENSION_ID);
    // argv[0] is left out, so arguments[1] is the second user word, the one after the command
    // word.
    for (int i = 1; i < argc; ++i)
        values.arguments.emplace_back(argv[i]);
    values.flags = recognizeCommandFlags(values.arguments);
    values.command = commandOf(values.flags);

    // 3. The reconnect's saved Spaces.
    if (values.flags.reconnect) {
        // The JSON is the word after the command word; a map that does not decode leaves both
        // fields empty for the reconnect checks to refuse.
        values.savedSpaceMap = decodeSavedSpaceMap(values.arguments[1]);
        values.savedDisplayIDs = savedDisplayIDsOf(values.savedSpaceMap);
    }

    // 4-6. Commands that need nothing else, and the invalid command line.
    switch (values.command) {
    // Each of these helpers ends the process, so no case falls through into the next.
    case Command::planActivation:
        planActivation(values);
    case Command::authorize:
        answerAuthorization(*values.flags.authorize);
    case Command::invalid:
        printErrorLine(kInvalidCommandMessage);
        // Status 2 sets a malformed command line apart from status 1, which marks a failed
        // command.
        exitProcess(2);
    default:
        break;
    }

    // 7. The extension inside the own bundle, found from the running
    // executable (the program path may name no bundle).
    values.bundledExtensionURL = locateBundledExtension(argc > 0 ? argv[0] : "");

    // 8. Register.
    if (values.command == Command::registers) {
        // registerBundledProvider exits with status 1 on failure, so the success line is printed
        // only after registration has worked.
        registerBundledProvider(values.bundledExtensionURL);
        printLine(kRegisteredMessage);
        exitProcess(0);
    }

    // 9-12. The store and what it says about the screens.
    auto storePath = wallpaperStorePath();
    // When the home folder is unknown, the store URL stays empty while readWallpaperStore still
    // receives the error result.
    if (storePath) values.wallpaperStoreURL = *storePath;
    values.wallpaperStore = readWallpaperStore(storePath);
    values.displayUUIDs = currentDisplayUUIDs();
    // Both flags come from the store as read here; the later commands use this snapshot.
    values.desktopActive = desktopUsesExtension(values.wallpaperStore, values.displayUUIDs);
    values.idleActive = WallpaperSelection::screensaverUsesExtension(values.wallpaperStore);

    switch (values.command) {
    case Command::status:
        printLine(statusWord(values.desktopActive, values.idleActive));
        exitProcess(0);
    case Command::stage:
    case Command::preview:
        // The only branch that returns: staging's status becomes the process's, with the three
        // words after the command as its inputs.
        return runStagingCommand(StagingCommand{values.command == Command::stage, values.arguments[1],
                                                values.arguments[2], values.arguments[3]});
    case Command::applyRestored:
        // 14. The restored desktop choices.
        if (confirmRestoredDesktop(values)) {
            printLine("restored");
            exitProcess(0);
        }
        printErrorLine(kRestoreUnconfirmedMessage);
        exitProcess(1);
    case Command::refresh:
        // 15, 17. The refresh's targets, then the restart flow.
        runRestartFlow(values, refreshTargets(values.wallpaperStore));
    case Command::reload:
    case Command::reconnect:
        runRestartFlow(values, std::nullopt);
    default:
        // Reached only by commands that none of the cases above handle.
        exitProcess(1);
    }
}

} // namespace cantovela::host_tool
