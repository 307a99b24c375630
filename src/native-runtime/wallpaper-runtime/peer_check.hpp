#pragma once
// The check the process's feed makes on the data socket's server.

#include "native-runtime/wallpaper-runtime/control.hpp"

namespace cantovela::wallpaper_runtime {

// Accepts only the main application (same user, its code signature), and
// hands back its audit token.
PeerCheck data_server_peer_check();

} // namespace cantovela::wallpaper_runtime
