// scripted-killall: a killall for tests of code that restarts the wallpaper
// agent. Installed as "/usr/bin/killall" on a test machine, it plays the
// agent's part by changing the wallpaper index the way the test asks, then
// logs the call.
//
// Run number k (counted by the log's lines) takes line k of
// "$MACHINE_ROOT/killall-script" (no such line or file: "leave"):
//   leave                     the index stays as it is
//   idle-provider ID          every entry's "Idle" slot names the provider ID
//   desktop-provider ID       every entry's "Desktop" slot names the provider ID
//   delete                    the index file is removed
// Entries are "AllSpacesAndDisplays", "SystemDefault", each space's
// "Default" and each display entry under a space's or the root "Displays";
// only slots that exist are rewritten. The index is replaced in one step.
// After the action, the arguments joined by blanks are appended as one line
// to "$MACHINE_ROOT/killall.log", so a test that sees the line knows the
// action is done.
//
// "scripted-killall --help" prints the usage; an argument starting with
// "--" (killall's signals take one "-") is refused with exit status 2,
// before anything is done or logged.
//
// Exit status: 0; 1 when the script cannot be applied (message on standard
// error; the log line is still written).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"

namespace fs = std::filesystem;
namespace pl = plat::plist;

namespace {

constexpr const char* kUsage = "usage: scripted-killall [-SIGNAL] NAME\n"
                               "       scripted-killall --help\n";

constexpr const char* kIndexMacPath = "~/Library/Application Support/com.apple.wallpaper/Store/Index.plist";

std::vector<std::string> linesOf(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

pl::Dictionary providerSlot(const std::string& provider) {
    pl::Dictionary choice{{"Provider", pl::Value(provider)}, {"Files", pl::Value(pl::Array{})}};
    return pl::Dictionary{{"Content", pl::Dictionary{{"Choices", pl::Array{pl::Value(std::move(choice))}}}}};
}

void rewriteEntry(pl::Dictionary& entry, const std::string& slot, const std::string& provider) {
    if (entry.find(slot)) entry.set(slot, providerSlot(provider));
}

void rewriteDisplays(pl::Dictionary& container, const std::string& slot, const std::string& provider) {
    if (pl::Value* displays = container.find("Displays"))
        if (auto* byUuid = displays->asDictionary())
            for (auto& [key, value] : *byUuid)
                if (auto* entry = value.asDictionary()) rewriteEntry(*entry, slot, provider);
}

void rewriteIndex(pl::Dictionary& index, const std::string& slot, const std::string& provider) {
    for (const char* key : {"AllSpacesAndDisplays", "SystemDefault"})
        if (pl::Value* value = index.find(key))
            if (auto* entry = value->asDictionary()) rewriteEntry(*entry, slot, provider);
    rewriteDisplays(index, slot, provider);
    if (pl::Value* spaces = index.find("Spaces"))
        if (auto* byUuid = spaces->asDictionary())
            for (auto& [key, value] : *byUuid)
                if (auto* space = value.asDictionary()) {
                    if (pl::Value* def = space->find("Default"))
                        if (auto* entry = def->asDictionary()) rewriteEntry(*entry, slot, provider);
                    rewriteDisplays(*space, slot, provider);
                }
}

bool applyAction(const std::string& action, const fs::path& index) {
    std::istringstream words(action);
    std::string verb, argument;
    words >> verb >> argument;
    if (verb.empty() || verb == "leave") return true;
    if (verb == "delete") return plat::files::removeItem(index).ok();
    if ((verb == "idle-provider" || verb == "desktop-provider") && !argument.empty()) {
        auto value = pl::readFile(index);
        if (!value || !value->asDictionary()) return false;
        pl::Dictionary dictionary = *value->asDictionary();
        rewriteIndex(dictionary, verb == "idle-provider" ? "Idle" : "Desktop", argument);
        auto bytes = pl::write(pl::Value(std::move(dictionary)), pl::Format::binary);
        return bytes && plat::files::writeFileAtomically(index, *bytes).ok();
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--")) {
            std::fprintf(stderr, "scripted-killall: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    const char* root = std::getenv("MACHINE_ROOT");
    if (!root || !*root) {
        std::fprintf(stderr, "scripted-killall: MACHINE_ROOT is not set\n");
        return 1;
    }
    const fs::path log = fs::path(root) / "killall.log";
    const std::size_t run = linesOf(log).size();
    const std::vector<std::string> script = linesOf(fs::path(root) / "killall-script");
    const std::string action = run < script.size() ? script[run] : "leave";

    bool applied = false;
    if (auto index = plat::machine::resolve(kIndexMacPath)) applied = applyAction(action, *index);
    if (!applied) std::fprintf(stderr, "scripted-killall: cannot apply \"%s\"\n", action.c_str());

    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    std::ofstream(log, std::ios::app) << line << '\n';
    return applied ? 0 : 1;
}
