// Spectrum frame packets as the feed reads them from the data socket.
#include <cstring>

#include "fuzz/fuzz_target.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"

namespace wire = cantovela::wallpaper_wire;

void cantovela::fuzz::spectrum_frame(Input data) {
    constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
    (void)wallpaper_ipc::packet_is_fresh(data, kNow);

    const auto frame = wire::Frame::decode(data);
    if (!frame) return;
    (void)wire::Acknowledgement::for_packet(data.first<wire::FRAME_PACKET_SIZE>());
    for (float height : {1.0f, 480.0f, 2160.0f})
        (void)frame->upper_fraction(height);
    (void)frame->reserves_mirror();

    // A decoded frame sent again (its style as a wire code) decodes to the
    // same values: clamping and material validation settle in one pass.
    wire::FrameValues values = frame->values;
    const float style = values[wire::STYLE_INDEX];
    require(style >= 0 && style < static_cast<float>(wire::WIRE_STYLE_CODES.size()), "style index in range");
    values[wire::STYLE_INDEX] = wire::WIRE_STYLE_CODES[static_cast<std::size_t>(style)];
    const wire::Packet packet = wire::encode_frame_packet(frame->sequence, 0, values);
    const auto again = wire::Frame::decode(packet);
    require(again.has_value(), "a decoded frame decodes again");
    require(again->sequence == frame->sequence &&
                std::memcmp(again->values.data(), frame->values.data(), sizeof(wire::FrameValues)) == 0,
            "decoding a decoded frame changes nothing");
}
