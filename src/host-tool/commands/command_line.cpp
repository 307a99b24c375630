/*
 * Turns the argument list, without the program path, into independent flags, then picks one
 * command from them in a fixed priority. Recognition rejects nothing by itself, and several flags
 * can be set at once; commandOf resolves the overlap. For example, a fourth argument of
 * "--pause-in-low-power" sets pauseInLowPower whatever the first word is, yet that flag alone
 * leads to Command::invalid.
 */
#include "host-tool/commands/command_line.hpp"

namespace cantovela::host_tool {

namespace {

bool isOnly(const std::vector<std::string>& arguments, std::string_view commandWord) {
    return arguments.size() == 1 && arguments[0] == commandWord;
}

bool startsWith(const std::vector<std::string>& arguments, std::string_view commandWord) {
    return !arguments.empty() && arguments[0] == commandWord;
}

} // namespace

CommandFlags recognizeCommandFlags(const std::vector<std::string>& arguments) {
    const std::size_t count = arguments.size();
    CommandFlags flags;
    flags.planActivation = count == 2 && startsWith(arguments, word::planActivation);
    flags.stage = count == 4 && startsWith(arguments, word::stageBackground);
    flags.preview = count == 4 && startsWith(arguments, word::preparePreviewBackground);
    if (isOnly(arguments, word::authorizeWallpaperCache))
        flags.authorize = staging::WallpaperFolderKind::wallpaperCache;
    else if (isOnly(arguments, word::authorizeTahoeVideos))
        flags.authorize = staging::WallpaperFolderKind::tahoeVideos;
    flags.refresh = isOnly(arguments, word::refresh);
    // Set before reconnect, which accepts four arguments only with this flag: ["--reconnect", a,
    // b, "--pause-in-low-power"] sets both flags, while any other fourth word leaves reconnect
    // false.
    flags.pauseInLowPower = count == 4 && arguments[3] == word::pauseInLowPower;
    flags.reconnect =
        startsWith(arguments, word::reconnect) && (count == 3 || (count == 4 && flags.pauseInLowPower));
    flags.applyRestored = isOnly(arguments, word::applyRestored);
    // Reload takes its word alone or with one more argument; three or more arguments leave it
    // false.
    flags.reload = (count == 1 || count == 2) && startsWith(arguments, word::reload);
    flags.registers = isOnly(arguments, word::registerExtension);
    flags.status = isOnly(arguments, word::status);
    return flags;
}

Command commandOf(const CommandFlags& flags) {
    if (flags.planActivation) return Command::planActivation;
    if (flags.authorize) return Command::authorize;
    // pauseInLowPower is absent from this list, so on its own it ends here as invalid;
    // planActivation and authorize were already decided above.
    if (!flags.stage && !flags.preview && !flags.refresh && !flags.reconnect && !flags.applyRestored &&
        !flags.registers && !flags.reload && !flags.status)
        return Command::invalid;
    if (flags.registers) return Command::registers;
    if (flags.status) return Command::status;
    if (flags.applyRestored) return Command::applyRestored;
    if (flags.refresh) return Command::refresh;
    // By now exactly one of stage, preview, reload and reconnect holds, because each needs its own
    // first word and the check above ensured at least one.
    if (!flags.reload && !flags.reconnect) return flags.stage ? Command::stage : Command::preview;
    return flags.reload ? Command::reload : Command::reconnect;
}

// Every enumerator is listed, and the final return covers a value outside the enumeration, which
// the switch would otherwise fall through.
bool readsWallpaperStore(Command command) {
    switch (command) {
    case Command::status:
    case Command::applyRestored:
    case Command::refresh:
    case Command::stage:
    case Command::preview:
    case Command::reload:
    case Command::reconnect:
        return true;
    case Command::invalid:
    case Command::planActivation:
    case Command::authorize:
    case Command::registers:
        return false;
    }
    return false;
}

} // namespace cantovela::host_tool
