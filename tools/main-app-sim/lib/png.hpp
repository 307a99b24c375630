#pragma once
// The simulated album cover.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cantovela::main_app_sim {

// The PNG file of a size x size picture of a sunset over water; empty when it
// cannot be made.
std::vector<std::uint8_t> cover_art_png(std::size_t size = 48);

} // namespace cantovela::main_app_sim
