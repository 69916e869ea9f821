// The package codec on its two hot shapes: the first SynTunnel of a box, which carries
// the sender's device object, and a merged 1400-byte SessionData. Each runs beside a
// plain memcpy of the same encoded bytes; packages per second are 1e9 / ours_ns.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "paired.h"
#include "quil_base/log/log.h"
#include "quil_zav/protocol/package.h"
#include "zav_bench_support.h"

namespace {
using namespace quil_zav;
using namespace quil_zav::protocol;
using quil_base::codec::Input;
using quil_base::codec::Region;

using zav_bench::session_data;

// Fixed field values, so the encode and decode benchmarks work on the same kind of package; the
// sender's whole device object goes in, while the receiver is named by its id alone.
SynTunnel syn_tunnel() {
  return SynTunnel{.sequence = TempSeq(7),
                   .to_device_id = zav_bench::bench_device(2).id(),
                   .from_device_desc = zav_bench::bench_device(1),
                   .send_time = 5};
}

// Gives the encoded bytes of one package, used both as decode input and as the source of the
// memcpy anchor. The context is the caller's, so a merged encode can be given a context that
// already holds shared fields.
template <class P>
std::vector<uint8_t> encoded(const P& p, bool merged, MergeContext& ctx) {
  PackageEncodeContext ectx{ctx, nullptr};
  std::vector<uint8_t> buf(30720);
  auto rest = p.encode(Region(buf), ectx, merged).value();
  // encode returns the unused tail of the buffer, so the length written is the difference: a tail
  // of 30000 bytes would leave 720.
  buf.resize(buf.size() - rest.size());
  return buf;
}

// dst must already hold at least src.size() bytes, since nothing is resized here; callers size it
// from the same encoded bytes. The two benchmark calls keep the compiler from dropping a copy
// whose result is never read.
void memcpy_of(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst) {
  std::memcpy(dst.data(), src.data(), src.size());
  benchmark::DoNotOptimize(dst.data());
  benchmark::ClobberMemory();
}

void BM_SynTunnelFirst_Encode(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const auto p = syn_tunnel();
  MergeContext probe;
  const auto bytes = encoded(p, false, probe);
  std::vector<uint8_t> out(30720), copy(bytes.size());
  paired::run(
      state,
      [&] {
        // A new context for each run keeps every encode a first one, with nothing carried over
        // from the run before. Its construction therefore counts in our side of the pair, while
        // the output buffer is allocated once outside.
        MergeContext ctx;
        PackageEncodeContext ectx{ctx, nullptr};
        benchmark::DoNotOptimize(p.encode(Region(out), ectx, false));
      },
      [&] { memcpy_of(bytes, copy); });
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_SynTunnelFirst_Encode)->UseManualTime();

void BM_SynTunnelFirst_Decode(benchmark::State& state) {
  const auto p = syn_tunnel();
  MergeContext probe;
  const auto bytes = encoded(p, false, probe);
  std::vector<uint8_t> copy(bytes.size());
  paired::run(
      state,
      [&] {
        // Built anew for the same reason as on the encode side: each decode starts with an empty
        // context.
        MergeContext ctx;
        uint8_t version = 0;
        benchmark::DoNotOptimize(DynamicPackage::decode_first(Input(bytes), ctx, version));
      },
      [&] { memcpy_of(bytes, copy); });
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_SynTunnelFirst_Decode)->UseManualTime();

void BM_SessionData1400Merged_Encode(benchmark::State& state) {
  const auto sd = session_data();
  MergeContext ctx;
  // The context gets the package's own send_time before the merged encode, so both hold the same
  // value; this one context then serves all runs.
  ctx.set<uint64_t>("send_time", sd.send_time);
  const auto bytes = encoded(sd, true, ctx);
  std::vector<uint8_t> out(30720), copy(bytes.size());
  PackageEncodeContext ectx{ctx, nullptr};
  paired::run(
      state, [&] { benchmark::DoNotOptimize(sd.encode(Region(out), ectx, true)); }, [&] { memcpy_of(bytes, copy); });
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_SessionData1400Merged_Encode)->UseManualTime();

void BM_SessionData1400Merged_Decode(benchmark::State& state) {
  const auto sd = session_data();
  MergeContext ctx;
  // The same seeded context is used to produce the bytes and, below, to decode them, so both
  // directions start from one send_time.
  ctx.set<uint64_t>("send_time", sd.send_time);
  const auto bytes = encoded(sd, true, ctx);
  std::vector<uint8_t> copy(bytes.size());
  paired::run(
      state,
      [&] {
        uint8_t version = 0;
        benchmark::DoNotOptimize(DynamicPackage::decode_merged(Input(bytes), ctx, version));
      },
      [&] { memcpy_of(bytes, copy); });
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_SessionData1400Merged_Decode)->UseManualTime();

}  // namespace
