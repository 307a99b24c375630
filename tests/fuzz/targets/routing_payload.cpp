// Assignment payloads from the main application, decoded and applied to a
// card as the visualizer routing does.
#include "extension/host/routing_messages.hpp"
#include "fuzz/fuzz_target.hpp"

namespace host = cantovela::host;

void cantovela::fuzz::routing_payload(Input data) {
    const auto header = host::decodeAssignmentHeader(data);
    const auto body = host::decodeAssignmentBody(data);
    require(header.ok() || !body.ok(), "a body never decodes without its header");
    if (!body) return;
    require(body->hiddenDisplays.size() <= host::MAX_DISPLAY_SET, "display set within its cap");
    require(body->layouts.size() * host::LAYOUT_RECORD_SIZE <= host::MAX_LAYOUT_BYTES,
            "layouts within their cap");
    const plat::Rect card{{0, 0}, {420, 160}};
    const plat::Rect extent{{-12, -8}, {444, 180}};
    for (const auto& [display, layout] : body->layouts) {
        require(display != 0, "layouts name a display");
        for (plat::Size canvas : {plat::Size{1920, 1080}, plat::Size{1, 1}, plat::Size{6016, 3384}})
            (void)layout.transform(card, extent, canvas);
    }
}
