#pragma once
// Applying an activation plan to the wallpaper store, as the main
// application does after "--plan-activation": the plan's
// "AllSpacesAndDisplays" entries are set into the store's own
// "AllSpacesAndDisplays"; every other key of the store is kept. The store is
// replaced atomically, in the format it was in (binary for a new store).

#include <cstddef>
#include <filesystem>

#include "platform/core/result.hpp"

namespace cantovela::main_app_sim {

// Plans and stores larger than this are refused.
inline constexpr std::size_t kMaxPlanBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxStoreBytes = std::size_t{64} << 20;

// The user's wallpaper store under the machine root.
plat::Result<std::filesystem::path> wallpaper_store_path();

struct PlanOptions {
    // Also remove the desktop slot values ("Desktop" and "Linked") of the
    // store's "Displays" entries and of every Space record's "Default" and
    // "Displays" entries, which would otherwise stay in force over the
    // plan's entry on their displays and Spaces. Other slots are kept.
    bool every_display = false;
};

// Merges the plan at plan_path into the store at store_path; creates the
// store (and its folders) when there is none. A plan without an
// "AllSpacesAndDisplays" dictionary, or an existing store that cannot be
// read as a dictionary, fails and leaves the store as it was.
plat::Result<void> apply_plan(const std::filesystem::path& plan_path, const std::filesystem::path& store_path,
                              const PlanOptions& options = {});

} // namespace cantovela::main_app_sim
