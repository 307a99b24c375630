#pragma once
// The JSON value type by name only, for headers that declare functions
// taking or giving one; platform/json/json.hpp has the value itself.

#include <nlohmann/json_fwd.hpp>

namespace plat::json {

// Objects keep their keys sorted, so writing is sorted by construction.
using Value = nlohmann::json;

} // namespace plat::json
