// The readiness reply the host tool's probe reads: a payload is taken
// exactly when it is 3 + 32 x count bytes with a ready byte of 0 or 1 and a
// count of at most 16, and what is taken encodes back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "host-tool/commands/readiness_probe.hpp"

namespace ht = cantovela::host_tool;

void cantovela::fuzz::readiness_reply(Input data) {
    const auto reply = ht::parseReadinessReply(data);
    const bool wellFormed = data.size() >= 3 && data[0] <= 1 &&
                            (data[1] | (data[2] << 8)) <= static_cast<int>(ht::kMaxReadinessTokens) &&
                            data.size() == 3 + 32 * static_cast<std::size_t>(data[1] | (data[2] << 8));
    require(reply.has_value() == wellFormed, "taken exactly when well formed");
    if (!reply) return;
    require(reply->tokens.size() <= ht::kMaxReadinessTokens, "at most 16 tokens");
    std::vector<std::uint8_t> encoded = {static_cast<std::uint8_t>(reply->ready ? 1 : 0),
                                         static_cast<std::uint8_t>(reply->tokens.size() & 0xFF),
                                         static_cast<std::uint8_t>(reply->tokens.size() >> 8)};
    for (const auto& token : reply->tokens)
        encoded.insert(encoded.end(), token.begin(), token.end());
    require(encoded.size() == data.size() && std::equal(encoded.begin(), encoded.end(), data.begin()),
            "encodes back to the same bytes");
}
