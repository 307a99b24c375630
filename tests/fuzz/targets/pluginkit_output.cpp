// pluginkit's discovery output: every extension parsed from the text has an
// absolute path and a UUID, and the line rebuilt from it parses back to the
// same extension.
#include <algorithm>

#include "deskward/models.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/json/json.hpp"

void cantovela::fuzz::pluginkit_output(Input data) {
    const std::string_view text = asText(data);
    const auto extensions = deskward::PluginkitManager::parseExtensions(text);
    require(extensions.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
            "at most one extension per line");
    for (const deskward::PluginkitExtension& e : extensions) {
        require(!e.uuid.empty(), "a UUID");
        require(e.path.path.starts_with('/'), "an absolute path");
        require(e.bundleIdentifier.find('(') == std::string::npos, "the identifier ends at the first '('");
        require(e.version.find(')') == std::string::npos, "the version ends at the first ')'");
        for (const std::string* field : {&e.bundleIdentifier, &e.version, &e.uuid, &e.path.path})
            require(field->find('\n') == std::string::npos, "no line feed in a field");
        const std::string line =
            "  " + e.bundleIdentifier + "(" + e.version + ")\t" + e.uuid + "\tdate\t" + e.path.path;
        const auto again = deskward::PluginkitManager::parseExtensions(line);
        require(again.size() == 1 && again[0] == e, "the rebuilt line parses back the same");
        (void)plat::json::write(deskward::toJson(e));
        (void)e.displayName();
    }
}
