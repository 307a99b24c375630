#pragma once
// Seed corpora kept in files of their own, one function per fuzz target.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cantovela::fuzz_seeds {

using Seeds = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

Seeds xpcMessages();
Seeds remoteContextHeaders();
Seeds pluginkitOutputs();
Seeds deskwardBlobs();
Seeds deskwardSpaces();
Seeds deskwardReaders();
Seeds videoContainers();
Seeds backgroundManifests();
Seeds backgroundAppearanceIndexes();

} // namespace cantovela::fuzz_seeds
