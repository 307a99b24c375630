// The registry listing the host tool reads before registering its copy: a
// success gives at most 64 distinct absolute ".appex" paths, each from a
// "Path = " line of the text, and their own listing parses back the same; a
// failure is one of the two code-1 errors of the registration domain.
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "host-tool/commands/extension_registration.hpp"
#include "platform/files/paths.hpp"

namespace ht = cantovela::host_tool;

void cantovela::fuzz::registration_listing(Input data) {
    const std::string_view text = asText(data);
    const auto paths = ht::registeredExtensionPaths(text);
    if (!paths) {
        const plat::Error& e = paths.error();
        require(e.domain == ht::kRegistrationErrorDomain && e.code == 1, "a code-1 registration error");
        require(e.description == ht::registration_message::unidentifiedPath ||
                    e.description == ht::registration_message::unreadableCopies,
                "one of the listing's messages");
        return;
    }
    require(paths->size() <= ht::kMaxRegisteredCopies, "at most 64 copies");
    if (paths->empty())
        require(text.find(ht::kExtensionIdentifier) == std::string_view::npos,
                "no copy only when not mentioned");
    std::set<std::string> seen;
    std::string rebuilt;
    for (const std::filesystem::path& p : *paths) {
        const std::string path = p.string();
        require(path.starts_with('/'), "an absolute path");
        require(plat::files::pathExtension(path) == "appex", "an appex");
        require(path.find('\n') == std::string::npos, "no line feed in a path");
        require(seen.insert(path).second, "no repetition");
        require(text.find("Path = " + path) != std::string_view::npos, "from a Path line");
        rebuilt += "\tPath = " + path + "\n";
    }
    const auto again = ht::registeredExtensionPaths(rebuilt);
    require(again.ok() && *again == *paths, "the paths' own listing parses back the same");
}
