// A wallpaper store snapshot read as the stager reads it (any format, 32 MiB
// cap) and walked for a few display keys: choices and slot values in force,
// their pictures, strings and fitting, and source identities, which are
// empty or 64 lower-case hex digits, survive a binary round trip and ignore
// dictionary key order. The walk looks at files under a machine root that
// does not exist, so nothing outside the input decides an answer.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/plist_order.hpp"
#include "host-tool/staging/source_identity.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/json/json.hpp"
#include "platform/plist/plist.hpp"

namespace pl = plat::plist;
namespace st = cantovela::staging;

namespace {

using cantovela::fuzz::EmptyMachine;
using cantovela::fuzz::require;

constexpr std::string_view kDisplays[] = {"0A8C43B1-5E2F-4C77-9D10-2B9E1F6C3A44",
                                          "0a8c43b1-5e2f-4c77-9d10-2b9e1f6c3a44",
                                          "37D8832A-2D66-02CA-B9F7-8F30A301B230", ""};

bool isIdentity(const std::string& identity) {
    return identity.empty() ||
           (identity.size() == 64 && identity.find_first_not_of("0123456789abcdef") == std::string::npos);
}

void checkIdentity(const pl::Value& value) {
    const std::string identity = st::sourceIdentity(value);
    require(isIdentity(identity), "an identity is empty or 64 lower-case hex digits");
    require(st::sameSourceIdentity(identity, identity) == !identity.empty(),
            "only a real identity matches itself");
    require(st::sourceIdentity(cantovela::fuzz::reversedKeys(value, st::kMaxIdentityDepth)) == identity,
            "key order does not change the identity");
    if (const auto text = st::canonicalJSON(st::jsonSafe(value))) {
        if (plat::json::nestingDepth(*text, plat::json::kDefaultMaxDepth) <= plat::json::kDefaultMaxDepth)
            require(plat::json::parse(*text).ok(), "the canonical text is JSON");
    }
    if (auto bytes = pl::write(value, pl::Format::binary)) {
        if (auto back = pl::read(*bytes))
            require(st::sourceIdentity(*back) == identity, "a binary round trip keeps the identity");
    }
}

} // namespace

void cantovela::fuzz::store_walk(Input data) {
    pl::ReadOptions options;
    options.maxBytes = std::size_t{32} << 20;
    const auto value = pl::read(data, options);
    if (!value) return;

    EmptyMachine machine;
    const pl::Dictionary empty;
    const pl::Dictionary& store = value->asDictionary() ? *value->asDictionary() : empty;
    const pl::Dictionary* linkedEntry = nullptr;
    if (const pl::Value* all = store.find("AllSpacesAndDisplays")) {
        if (const pl::Value* linked = all->find("Linked")) linkedEntry = linked->asDictionary();
    }
    const std::vector<std::string_view> providers{st::provider::kDefault, st::provider::kImage};

    for (std::string_view display : kDisplays) {
        const auto choice = st::currentChoice(store, display);
        const auto entry = st::desktopEntry(store, display);
        (void)st::isImageFolderChoice(st::orNull(choice));
        (void)st::isImportableProvider(st::orNull(choice));
        require(!st::unreadableImageFileURL(st::orNull(choice)) || st::orNull(choice),
                "an unreadable picture comes from a choice");
        if (choice) {
            const auto strings = st::decodeConfiguration(pl::Value(*choice));
            require(strings.size() <= st::kMaxConfigurationStrings, "strings within the cap");
            // Nothing exists on the empty machine, so only the default picture is found.
            const auto picture = st::choiceFileURL(*choice);
            require(!picture || picture->path == st::kDefaultDesktopPath, "no picture on an empty machine");
        }
        (void)st::singleChoiceFileURL(st::orNull(entry), providers);
        (void)st::isVerifiedLinkedSpace(st::orNull(entry), linkedEntry,
                                        plat::machine::Url::fromFileSystemPath("/Users/user/Pictures/A.png"));
        (void)st::scalingFromOptionValues(st::orNull(entry));
        (void)st::scalingFromDesktopImageOptions(st::orNull(choice));

        const pl::Value* content = entry ? entry->find("Content") : nullptr;
        if (content && content->asDictionary()) {
            (void)st::restoredBackgroundURLs(*content->asDictionary(), linkedEntry);
            checkIdentity(*content);
        } else {
            checkIdentity(pl::Value(pl::Dictionary{}));
        }
    }
    checkIdentity(*value);
}
