// The stream coding of named data over one 64 MiB chunk, in one run beside its anchors:
// - encode: a StreamEncoder cutting a loaded cache into PieceData packages (pieces/s),
//   beside memcpy of the same bytes in piece-sized copies;
// - decode: a StreamDecoder storing every piece into an empty cache (pieces/s); the push
//   that completes the chunk runs the hash check over the whole raw cache, timed apart
//   (hash_MBps), beside OpenSSL's SHA-256 of the same bytes in one call and
//   `sha256sum` of the same bytes in a file.
// QUIL_BENCH_MIB sets the chunk size in MiB (default 64).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "run_verdict.h"

namespace {

using namespace quil_zav::ndn::chunk;
using namespace quil_zav::ndn::chunk::cache;
namespace ch = quil_zav::ndn::channel;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The variable counts in MiB and the shift turns it into bytes: 16 gives 16 << 20 = 16,777,216.
size_t chunk_bytes() {
  const char* v = std::getenv("QUIL_BENCH_MIB");
  return (v ? size_t(std::strtoul(v, nullptr, 10)) : 64) << 20;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One chunk, its id, a cache holding it whole and every piece the encoder cuts from it.
struct Fixture {
  Fixture() {
    quil_base::log::set_max_level(quil_base::log::Level::Error);
    data.resize(chunk_bytes());
    std::mt19937_64 rng(42);
    // The size is a whole number of MiB, so steps of 8 bytes cover it with no tail left over. The
    // fixed seed gives the same bytes, and so the same chunk id, on every run.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(data.data() + i, &r, 8);
    }
    id = ChunkId::calculate(data).value();
    desc = ch::ChunkCodingDesc::stream().fill(id).value();
    auto store = MemChunkStore::create();
    // The store gets its own copy, which leaves `data` here for the memcpy and SHA-256 anchors.
    store->add_now(id, std::make_shared<const Bytes>(data));
    source = make_cache(store);
    // `source` and `desc` must be set by now, because encoder() reads both.
    auto enc = encoder();
    Bytes buf(ch::kPackageBufferLen);
    for (;;) {
      const size_t n = enc->next_piece(quil_zav::TempSeq(7), buf).value();
      if (n == 0) break;
      // decode() gets the package without its leading byte: for n = 1000 it sees bytes 1 to 999 of
      // `buf`.
      pieces.push_back(ch::PieceData::decode(std::span<const uint8_t>(buf).subspan(1, n - 1)).value());
    }
  }
  std::shared_ptr<ChunkCache> make_cache(std::shared_ptr<ChunkReader> store) {
    auto c = ChunkCache::create(io.get_executor(), EmptyChunkWrapper::create(std::move(store)), raws, id);
    // Runs the work queued on `io` on the calling thread until none is left. run() then leaves the
    // context stopped, so without restart() the next call's run() would return at once.
    io.run();
    io.restart();
    return c;
  }
  std::shared_ptr<StreamEncoder> encoder() { return StreamEncoder::create(source->stream(), desc).value(); }

  // Declared first, so destroyed last: the caches below were given its executor.
  asio::io_context io;
  // The cast comes before the shift because 4 << 30 does not fit a 32-bit int.
  std::shared_ptr<raw_cache::RawCacheManager> raws = raw_cache::RawCacheManager::create({}, uint64_t(4) << 30);
  Bytes data;
  ChunkId id;
  ch::ChunkCodingDesc desc;
  std::shared_ptr<ChunkCache> source;
  std::vector<ch::PieceData> pieces;
};

// Built on the first call, which each benchmark makes ahead of its timed loop. All three share it,
// so none may change its data or pieces.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Encode(benchmark::State& state) {
  auto& f = fixture();
  Bytes buf(ch::kPackageBufferLen);
  Bytes copy(ch::kPieceMaxPayload);
  double ours = 0, anchor = 0;
  size_t pieces = 0;
  for (auto _ : state) {
    // A new encoder for each pass, made before the clock starts, since the previous one has
    // already run to its end.
    auto enc = f.encoder();
    auto t = Clock::now();
    size_t n_pieces = 0;
    while (enc->next_piece(quil_zav::TempSeq(7), buf).value() > 0) ++n_pieces;
    ours += seconds_since(t);
    pieces += n_pieces;
    t = Clock::now();
    // The last copy is cut to what remains: with a 1416-byte payload, 64 MiB takes 47,393 full
    // copies and one of 376 bytes.
    for (size_t off = 0; off < f.data.size(); off += copy.size()) {
      const size_t n = std::min(copy.size(), f.data.size() - off);
      std::memcpy(copy.data(), f.data.data() + off, n);
      // Nothing reads `copy`, so without this the compiler could drop the memcpy.
      benchmark::DoNotOptimize(copy.data());
    }
    anchor += seconds_since(t);
  }
  // Rates use the summed clocks, not the framework's time, which covers encoder and anchor
  // together. Five passes of 64 MiB in 0.5 s give 671 MB/s.
  state.counters["pieces_per_s"] = double(pieces) / ours;
  state.counters["MBps"] = double(f.data.size()) * double(state.iterations()) / ours / 1e6;
  state.counters["memcpy_MBps"] = double(f.data.size()) * double(state.iterations()) / anchor / 1e6;
}

void BM_Decode(benchmark::State& state) {
  auto& f = fixture();
  auto empty = MemChunkStore::create();
  double pushes = 0, last = 0;
  size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass needs an empty cache and a new decoder, as the previous pass filled its own.
    // Making them is kept out of the reported time.
    auto sink = f.make_cache(empty);
    auto dec = StreamDecoder::create(f.id, f.desc, sink->stream()).value();
    state.ResumeTiming();
    auto t = Clock::now();
    // Stops one short of the end, so that the completing push, with its hash check, falls under
    // `last`.
    for (size_t i = 0; i + 1 < f.pieces.size(); ++i) benchmark::DoNotOptimize(dec->push_piece_data(f.pieces[i]));
    pushes += seconds_since(t);
    t = Clock::now();
    const auto done = dec->push_piece_data(f.pieces.back()).value();
    last += seconds_since(t);
    // Both must hold: the decoder reports the chunk finished, and the cache's stream can be read.
    if (!done.finished || !sink->stream()->readable()) run_verdict::fail(state, "the chunk did not verify");
    pieces += f.pieces.size();
  }
  state.counters["pieces_per_s"] = double(pieces) / (pushes + last);
  state.counters["store_MBps"] = double(f.data.size()) * double(state.iterations()) / pushes / 1e6;
  state.counters["hash_MBps"] = double(f.data.size()) * double(state.iterations()) / last / 1e6;
}

void BM_Sha256Anchors(benchmark::State& state) {
  auto& f = fixture();
  const auto path = std::filesystem::temp_directory_path() / "quil_ndn_coding_bench.bin";
  {
    // The block closes the stream, flushing the file before sha256sum opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
  }
  const std::string cmd = "sha256sum " + path.string() + " > /dev/null";
  double openssl = 0, tool = 0;
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    auto t = Clock::now();
    SHA256(f.data.data(), f.data.size(), md);
    benchmark::DoNotOptimize(md);
    openssl += seconds_since(t);
    // This time also includes starting the shell and the tool, and reading the file.
    t = Clock::now();
    if (std::system(cmd.c_str()) != 0) run_verdict::fail(state, "sha256sum failed");
    tool += seconds_since(t);
  }
  std::filesystem::remove(path);
  const double bytes = double(f.data.size()) * double(state.iterations());
  state.counters["openssl_sha256_MBps"] = bytes / openssl / 1e6;
  state.counters["sha256sum_MBps"] = bytes / tool / 1e6;
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256Anchors)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
