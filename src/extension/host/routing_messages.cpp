/*
 * Builds the byte payloads of the routing control messages, appending fields in wire order through
 * the control frame helpers, and decodes assignments in two stages. The header decoder reads the
 * five fixed u64 fields. The body decoder checks the length again on its own, bounds the display
 * count and the layout byte count, and then reads records. Any malformed part rejects the whole
 * payload with the invalid value error, so a body is never partly filled.
 */
#include "extension/host/routing_messages.hpp"

#include <array>

#include "common/control/control_frame.hpp"

namespace cantovela::host {

namespace ctl = cantovela::control;

plat::Bytes encodeSurfaces(std::uint64_t generation, std::span<const SurfaceEntry> entries) {
    plat::Bytes out;
    // The reserved size is exact: two entries give 8 + 13 × 2 = 34 bytes.
    out.reserve(SURFACES_HEADER_SIZE + SURFACE_ENTRY_SIZE * entries.size());
    ctl::appendUInt64(out, generation);
    for (const SurfaceEntry& e : entries) {
        ctl::appendUInt32(out, e.displayID);
        ctl::appendUInt8(out, e.ready ? 1 : 0);
        ctl::appendUInt64(out, e.background);
    }
    return out;
}

plat::Result<AssignmentHeader> decodeAssignmentHeader(std::span<const std::uint8_t> payload) {
    // The length check covers all five reads, the last of which ends at byte 40, so each read
    // result is dereferenced without a test.
    if (payload.size() < ASSIGNMENT_HEADER_SIZE) return ctl::invalidValueError();
    AssignmentHeader h;
    h.session = *ctl::readUInt64(payload, 0);
    h.connection = *ctl::readUInt64(payload, 8);
    h.revision = *ctl::readUInt64(payload, 16);
    h.generation = *ctl::readUInt64(payload, 24);
    h.topology = *ctl::readUInt64(payload, 32);
    return h;
}

plat::Result<AssignmentBody> decodeAssignmentBody(std::span<const std::uint8_t> payload) {
    if (payload.size() < ASSIGNMENT_HEADER_SIZE) return ctl::invalidValueError();
    // The count follows the five u64 fields; the 44-byte check above covers its four bytes.
    const std::uint32_t count = *ctl::readUInt32(payload, 40);
    // Bounding the count before the multiplication keeps setEnd at most 44 + 12 × 64 = 812.
    if (count > MAX_DISPLAY_SET) return ctl::invalidValueError();
    const std::size_t setEnd = ASSIGNMENT_HEADER_SIZE + DISPLAY_SET_ENTRY_SIZE * count;
    if (payload.size() < setEnd) return ctl::invalidValueError();
    // Example: a 132-byte payload with count 2 has setEnd 68 and a remainder of 64, which is two
    // layout records.
    const std::size_t remainder = payload.size() - setEnd;
    if (remainder % LAYOUT_RECORD_SIZE != 0) return ctl::invalidValueError();
    // Since the remainder is a multiple of 32, the largest that passes is 2048, which is 64
    // records.
    if (remainder > MAX_LAYOUT_BYTES) return ctl::invalidValueError();

    AssignmentBody body;
    body.hiddenDisplays.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::int64_t>(ASSIGNMENT_HEADER_SIZE + DISPLAY_SET_ENTRY_SIZE * i);
        const auto display = ctl::readUInt32(payload, at);
        const auto value = ctl::readUInt64(payload, at + 4);
        // Each value must be present and nonzero, but only the display id is kept.
        if (!display || !value || *value == 0) return ctl::invalidValueError();
        body.hiddenDisplays.push_back(*display);
    }

    for (std::size_t r = setEnd; r < payload.size(); r += LAYOUT_RECORD_SIZE) {
        const auto at = static_cast<std::int64_t>(r);
        const auto display = ctl::readUInt32(payload, at);
        // A zero id or a repeated id rejects the whole payload, not just that record.
        if (!display || *display == 0 || body.layouts.contains(*display)) return ctl::invalidValueError();
        // The seven floats sit at offsets 4 to 28 inside the record and are widened to double.
        std::array<double, 7> values{};
        for (std::size_t k = 0; k < values.size(); ++k) {
            const auto f = ctl::readFloat32(payload, at + 4 + 4 * static_cast<std::int64_t>(k));
            if (!f) return ctl::invalidValueError();
            values[k] = static_cast<double>(*f);
        }
        // An empty result from fromNormalized means the seven values do not form a layout.
        const auto layout = card::DesktopCardLayout::fromNormalized(values);
        if (!layout) return ctl::invalidValueError();
        body.layouts.emplace(*display, *layout);
    }
    return body;
}

plat::Bytes encodeAcknowledgement(std::uint64_t session, std::uint64_t connection, std::uint64_t revision,
                                  std::uint64_t generation) {
    plat::Bytes out;
    out.reserve(ACKNOWLEDGEMENT_SIZE);
    ctl::appendUInt64(out, session);
    ctl::appendUInt64(out, connection);
    ctl::appendUInt64(out, revision);
    ctl::appendUInt64(out, generation);
    return out;
}

plat::Bytes encodeTopology(const TopologyHeader& header,
                           std::span<const std::pair<std::uint32_t, card::MediaControlPlacement>> records) {
    plat::Bytes out;
    out.reserve(TOPOLOGY_HEADER_SIZE + TOPOLOGY_RECORD_SIZE * records.size());
    ctl::appendUInt64(out, header.session);
    ctl::appendUInt64(out, header.connection);
    ctl::appendUInt64(out, header.appliedRevision);
    ctl::appendUInt64(out, header.generation);
    ctl::appendUInt64(out, header.topology);
    // Each record is 4 + 6 × 4 + 8 + 1 = 37 bytes. Frame and canvas values are narrowed from
    // double to f32, and records are written in the order given.
    for (const auto& [display, media] : records) {
        ctl::appendUInt32(out, display);
        ctl::appendFloat32(out, static_cast<float>(media.frame.minX()));
        ctl::appendFloat32(out, static_cast<float>(media.frame.minY()));
        ctl::appendFloat32(out, static_cast<float>(media.frame.width()));
        ctl::appendFloat32(out, static_cast<float>(media.frame.height()));
        ctl::appendFloat32(out, static_cast<float>(media.canvas.width));
        ctl::appendFloat32(out, static_cast<float>(media.canvas.height));
        ctl::appendUInt64(out, media.source);
        ctl::appendUInt8(out, media.darkInk ? 1 : 0);
    }
    return out;
}

} // namespace cantovela::host
