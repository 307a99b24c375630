/*
 * Returns a PeerCheck lambda that passes the socket, the main-application mode and the token's
 * buffer to tg_wallpaper_peer_identity and returns that call's result.
 */
#include "native-runtime/wallpaper-runtime/peer_check.hpp"

#include "native-runtime/peer-identity/peer_identity.hpp"

namespace cantovela::wallpaper_runtime {

PeerCheck data_server_peer_check() {
    return [](int socket, Identity& token) {
        return tg_wallpaper_peer_identity(socket, peer_identity::MODE_MAIN_APPLICATION, token.data());
    };
}

} // namespace cantovela::wallpaper_runtime
