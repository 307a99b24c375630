#pragma once
// Payloads of the control messages the visualizer routing exchanges after the
// handshake. All integers little-endian, offsets from the payload's start.
//
// surfaces (9, to the server): generation u64, then 13 bytes per surface:
//   display id u32 (0 without one), ready u8, background revision u64.
// assignment (4, from the server), at least 44 bytes:
//   session u64, connection u64, revision u64, generation u64, topology u64,
//   count u32 (at most 64), count x (display id u32, value u64 != 0) - the
//   displays that must not show the spectrum - then 32-byte layout records
//   (display id u32 != 0 and unique, seven f32 of a normalized card layout)
//   to the end of the payload, at most 64.
// acknowledgement (5, to the server): session, connection, revision,
//   generation, all u64.
// topology (8, to the server): session, connection, applied revision,
//   generation, topology (u64 each), then 37 bytes per display in ascending
//   id order: id u32, controls frame (min x, min y, width, height) and canvas
//   (width, height) as f32, source u64, dark ink u8.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "extension/card/layout.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"

namespace cantovela::host {

inline constexpr std::size_t SURFACES_HEADER_SIZE = 8;
inline constexpr std::size_t SURFACE_ENTRY_SIZE = 13;
inline constexpr std::size_t ASSIGNMENT_HEADER_SIZE = 44;
inline constexpr std::size_t DISPLAY_SET_ENTRY_SIZE = 12;
inline constexpr std::size_t LAYOUT_RECORD_SIZE = 32;
inline constexpr std::uint32_t MAX_DISPLAY_SET = 64;
inline constexpr std::size_t MAX_LAYOUT_BYTES = 2079;
inline constexpr std::size_t ACKNOWLEDGEMENT_SIZE = 32;
inline constexpr std::size_t TOPOLOGY_HEADER_SIZE = 40;
inline constexpr std::size_t TOPOLOGY_RECORD_SIZE = 37;
inline constexpr std::size_t MAX_TOPOLOGY_DISPLAYS = 64;

struct SurfaceEntry {
    std::uint32_t displayID = 0;
    bool ready = false;
    std::uint64_t background = 0;
};

plat::Bytes encodeSurfaces(std::uint64_t generation, std::span<const SurfaceEntry> entries);

// The five numbers every assignment starts with.
struct AssignmentHeader {
    std::uint64_t session = 0;
    std::uint64_t connection = 0;
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
    std::uint64_t topology = 0;
};

// The header of an assignment; coderInvalidValue for fewer than 44 bytes.
plat::Result<AssignmentHeader> decodeAssignmentHeader(std::span<const std::uint8_t> payload);

struct AssignmentBody {
    // Displays that must not show the spectrum, in message order (may repeat).
    std::vector<std::uint32_t> hiddenDisplays;
    std::map<std::uint32_t, card::DesktopCardLayout> layouts;
};

// The display set and layout records of an assignment whose header was
// already accepted. Any structural fault is coderInvalidValue.
plat::Result<AssignmentBody> decodeAssignmentBody(std::span<const std::uint8_t> payload);

plat::Bytes encodeAcknowledgement(std::uint64_t session, std::uint64_t connection, std::uint64_t revision,
                                  std::uint64_t generation);

struct TopologyHeader {
    std::uint64_t session = 0;
    std::uint64_t connection = 0;
    std::uint64_t appliedRevision = 0;
    std::uint64_t generation = 0;
    std::uint64_t topology = 0;
};

// records: one placement per display, already in ascending id order and at
// most 64 of them.
plat::Bytes encodeTopology(const TopologyHeader& header,
                           std::span<const std::pair<std::uint32_t, card::MediaControlPlacement>> records);

} // namespace cantovela::host
