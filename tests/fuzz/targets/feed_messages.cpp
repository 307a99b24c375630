// The data socket's fixed-size messages: hello, media envelope and
// acknowledgement. The whole input and its first bytes are tried as each.
#include <algorithm>

#include "fuzz/fuzz_target.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"

namespace wire = cantovela::wallpaper_wire;

namespace {

// A message that decodes encodes back to the same bytes.
template <class Message> void decodeAndEncode(cantovela::fuzz::Input bytes, const char* property) {
    const auto message = Message::decode(bytes);
    if (!message) return;
    const auto encoded = message->encode();
    cantovela::fuzz::require(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()),
                             property);
}

template <class Message> void tryMessage(cantovela::fuzz::Input data, const char* property) {
    decodeAndEncode<Message>(data, property);
    if (data.size() > Message::SIZE) decodeAndEncode<Message>(data.first(Message::SIZE), property);
}

} // namespace

void cantovela::fuzz::feed_messages(Input data) {
    tryMessage<wire::FeedHello>(data, "a hello encodes back to its bytes");
    tryMessage<wire::MediaEnvelope>(data, "an envelope encodes back to its bytes");
    tryMessage<wire::Acknowledgement>(data, "an acknowledgement encodes back to its bytes");
    if (const auto envelope =
            wire::MediaEnvelope::decode(data.first(std::min(data.size(), wire::MediaEnvelope::SIZE))))
        require(envelope->revision != 0 && envelope->length <= wire::MAX_MEDIA_BYTES,
                "envelope within its bounds");
}
