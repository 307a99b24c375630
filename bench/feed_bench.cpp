// Per-frame costs of the feed: decoding a frame packet beside a plain copy of
// its bytes, and the silk and glass profiles of one frame.

#include <cmath>
#include <cstring>

#include <benchmark/benchmark.h>

#include "native-runtime/visualization/profiles.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"

namespace {

using namespace cantovela;

// Sets every slot from index 0 through SCALAR_321_INDEX to 0.5 + 0.45·sin(0.37·k), so values stay
// within 0.05 to 0.95 (k = 0 gives 0.5, k = 4 gives about 0.95), and then overwrites the gain,
// style, mirror, display height and material slots with fixed values.
wallpaper_wire::FrameValues busy_values() {
    wallpaper_wire::FrameValues v{};
    for (std::size_t k = 0; k <= wallpaper_wire::SCALAR_321_INDEX; ++k)
        v[k] = static_cast<float>(0.5 + 0.45 * std::sin(0.37 * double(k)));
    v[wallpaper_wire::GAIN_INDEX] = 1.2f;
    v[wallpaper_wire::SCALAR_323_INDEX] = 1.0f;
    v[wallpaper_wire::STYLE_INDEX] = 0.0f; // glass-wave: the full 16 material values
    v[wallpaper_wire::MIRROR_INDEX] = 1.0f;
    v[wallpaper_wire::DISPLAY_HEIGHT_INDEX] = 1.0f;
    v[wallpaper_wire::MATERIAL_FLAG_INDEX] = 1.0f;
    for (std::size_t k = 0; k < 16; ++k)
        v[wallpaper_wire::MATERIAL_INDEX + k] = 0.5f;
    return v;
}

// Encoded once, on first use, with fixed arguments and busy_values(); every benchmark reuses the
// same packet, so encoding never shows up in any timing.
const wallpaper_wire::Packet& packet() {
    static const wallpaper_wire::Packet p =
        wallpaper_wire::encode_frame_packet(42, 1'700'000'000'000'000'000ull, busy_values());
    return p;
}

// Baseline for BM_FrameDecode: a plain copy of FRAME_PACKET_SIZE bytes; DoNotOptimize on both ends
// plus ClobberMemory stop the compiler from dropping the copy as dead.
void BM_PacketCopy(benchmark::State& state) {
    const wallpaper_wire::Packet& source = packet();
    alignas(64) std::uint8_t destination[wallpaper_wire::FRAME_PACKET_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.data());
        std::memcpy(destination, source.data(), sizeof destination);
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof destination));
}
BENCHMARK(BM_PacketCopy);

void BM_FrameDecode(benchmark::State& state) {
    const wallpaper_wire::Packet& source = packet();
    // Decoding is tried once before timing so that a packet that fails is reported as a skip
    // rather than timed as a fast failure path.
    if (!wallpaper_wire::Frame::decode(source)) {
        state.SkipWithError("benchmark packet does not decode");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.data());
        auto frame = wallpaper_wire::Frame::decode(source);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}
BENCHMARK(BM_FrameDecode);

void BM_SilkAndGlassProfiles(benchmark::State& state) {
    const wallpaper_wire::Frame frame = *wallpaper_wire::Frame::decode(packet());
    // Copies sizeof(Row) bytes of decoded values, starting at index `first`, into a Row; all four
    // rows are built before the loop so only the profile computations are timed.
    auto row = [&](std::size_t first) {
        visualization::Row r;
        std::memcpy(r.data(), frame.values.data() + first, sizeof r);
        return r;
    };
    const visualization::Row bands = row(wallpaper_wire::BANDS_INDEX);
    const visualization::Row a = row(wallpaper_wire::ROW_1_INDEX);
    const visualization::Row b = row(wallpaper_wire::ROW_2_INDEX);
    const visualization::Row c = row(wallpaper_wire::ROW_3_INDEX);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bands.data());
        auto silk = visualization::silk::profiles(a, b, c);
        auto glass = visualization::glass::profiles(bands);
        benchmark::DoNotOptimize(silk);
        benchmark::DoNotOptimize(glass);
    }
}
BENCHMARK(BM_SilkAndGlassProfiles);

} // namespace

BENCHMARK_MAIN();
