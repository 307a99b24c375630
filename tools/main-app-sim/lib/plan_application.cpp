/*
 * Reads an activation plan and the wallpaper store as property lists, then copies each entry of
 * the plan's "AllSpacesAndDisplays" dictionary over the store's entry of the same key. It can also
 * strip the per-display and per-Space desktop choices, and then writes the store back atomically.
 * An existing store keeps its file format and permission bits. A missing store starts as an empty
 * dictionary in binary format, with its parent folder created. Both reads are size-capped, and
 * every failure returns before the write, so the file on disk changes only on success.
 */
#include "main-app-sim/lib/plan_application.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <utility>

#include "platform/files/files.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::main_app_sim {

namespace pl = plat::plist;

namespace {

constexpr std::string_view kAllSpacesAndDisplays = "AllSpacesAndDisplays";
constexpr std::string_view kStoreMacPath =
    "~/Library/Application Support/com.apple.wallpaper/Store/Index.plist";

// Content errors reuse the plist reader's corrupt-data code in the Cocoa domain, so callers see a
// bad plan like a corrupt file.
plat::Error planError(std::string description) {
    return plat::Error(std::string(plat::kCocoaErrorDomain), pl::kReadCorruptError, std::move(description));
}

} // namespace

plat::Result<std::filesystem::path> wallpaper_store_path() {
    return plat::machine::resolve(kStoreMacPath);
}

namespace {

// Removes "Desktop" and "Linked" from every dictionary entry of a
// "Displays" dictionary.
void drop_desktop_slots_of(pl::Dictionary* entries) {
    // A missing or non-dictionary "Displays" value leaves nothing to drop; entries that are not
    // dictionaries are skipped.
    if (!entries) return;
    for (auto& [key, entry] : *entries)
        if (pl::Dictionary* e = entry.asDictionary()) {
            e->erase("Desktop");
            e->erase("Linked");
        }
}

// The per-display and per-Space desktop choices of a store.
void drop_desktop_choices(pl::Dictionary& store) {
    if (pl::Value* displays = store.find("Displays")) drop_desktop_slots_of(displays->asDictionary());
    pl::Value* spaces = store.find("Spaces");
    if (!spaces || !spaces->asDictionary()) return;
    for (auto& [key, record] : *spaces->asDictionary()) {
        pl::Dictionary* r = record.asDictionary();
        if (!r) continue;
        // Each Space record's "Default" entry and its own "Displays" entries lose the same two
        // slots as the top-level displays.
        if (pl::Value* d = r->find("Default"))
            if (pl::Dictionary* e = d->asDictionary()) {
                e->erase("Desktop");
                e->erase("Linked");
            }
        if (pl::Value* displays = r->find("Displays")) drop_desktop_slots_of(displays->asDictionary());
    }
}

} // namespace

plat::Result<void> apply_plan(const std::filesystem::path& plan_path, const std::filesystem::path& store_path,
                              const PlanOptions& options) {
    pl::ReadOptions plan_options;
    plan_options.maxBytes = kMaxPlanBytes;
    auto plan = pl::readFile(plan_path, plan_options);
    if (!plan) return plan.error();
    const pl::Value* selection = plan->find(kAllSpacesAndDisplays);
    if (!selection || !selection->isDictionary())
        return planError("The activation plan holds no \"AllSpacesAndDisplays\" dictionary.");

    pl::Dictionary store;
    pl::Format format = pl::Format::binary;
    plat::files::AtomicWriteOptions write_options;
    struct stat st {};
    // lstat picks one of three cases. An existing store is read and merged; ENOENT starts a new
    // store; any other error aborts before anything is written.
    if (::lstat(store_path.c_str(), &st) == 0) {
        pl::ReadOptions store_options;
        store_options.maxBytes = kMaxStoreBytes;
        auto existing = pl::readFile(store_path, store_options, &format);
        if (!existing) return existing.error();
        if (!existing->isDictionary()) return planError("The wallpaper store is not a dictionary.");
        store = std::move(*existing->asDictionary());
        // The replacement keeps the old file's permission, setuid, setgid and sticky bits.
        write_options.mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return plat::fileError(errno, plat::FileOperation::read).withFilePath(store_path.string());
    } else if (auto made = plat::files::createDirectory(store_path.parent_path()); !made) {
        return made.error();
    }

    pl::Value* all = store.find(kAllSpacesAndDisplays);
    if (!all || !all->isDictionary())
        all = &store.set(std::string(kAllSpacesAndDisplays), pl::Value(pl::Dictionary{}));
    for (const auto& [slot, entry] : *selection->asDictionary())
        all->asDictionary()->set(slot, entry);
    // This runs after the merge and only touches "Displays" and "Spaces", never the merged
    // "AllSpacesAndDisplays".
    if (options.every_display) drop_desktop_choices(store);

    // format is the one the existing store was read in, or binary for a new store.
    auto bytes = pl::write(pl::Value(std::move(store)), format);
    if (!bytes) return bytes.error();
    return plat::files::writeFileAtomically(store_path, *bytes, write_options);
}

} // namespace cantovela::main_app_sim
