#pragma once
// Internal: machine.json parsed once per change of the file, shared by every
// lookup of machine.hpp.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"

namespace plat::machine::detail {

struct Snapshot {
    json::Value json;
    Result<OsVersion> osVersion;
    Result<Uuid> hostUuid;
    Result<std::vector<Display>> displays;
    std::optional<plist::Value> managedDisplaySpaces;
    Result<bool> reduceMotion;
    Result<bool> lowPowerMode;
    Result<std::vector<std::string>> protectedFolders;
};

// Parses the keys of a description object. macHome is the home folder's
// macOS path ("~" in protected folders), nothing when the machine has none.
Snapshot parseSnapshot(json::Value description, const Result<std::optional<std::string>>& macHome);

// The current root's snapshot, read afresh when machine.json changed. Fails
// as description() does.
Result<std::shared_ptr<const Snapshot>> currentSnapshot();

// For tests: how many times machine.json was read and parsed.
std::size_t parseCountForTesting();

} // namespace plat::machine::detail
