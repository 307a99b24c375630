#pragma once
// The entry point of CantovelaLiveWallpaper: recognises the command line,
// computes the process-wide values in order and runs one command.

#include <filesystem>
#include <string_view>

#include "host-tool/commands/host_values.hpp"
#include "platform/core/result.hpp"

namespace cantovela::host_tool {

// The whole program: returns 0 after a successful staging; every other
// path ends the process with its status.
int hostToolMain(int argc, char** argv);

// Builds the activation plan for the provider and writes it as a binary
// property list, atomically, to the file a command-line path names (a
// relative path from the working folder).
plat::Result<void> writeActivationPlan(std::string_view path, std::string_view provider);

} // namespace cantovela::host_tool
