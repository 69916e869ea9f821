// The chunk cache's put and get of many 1 MiB chunks beside plain writes and reads of
// the same bytes to files in the same folder tree, in one run. put_chunk hashes each
// chunk, writes a temporary file, fsyncs and renames it; the plain write reference is
// shown both without and with an fsync per file. QUIL_BENCH_CHUNKS sets the chunk count
// (default 1000); the files go under QUIL_BENCH_DIR (default the temp folder).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_chunk_cache/local_chunk_cache.h"
#include "quil_chunk_lib/mem_chunk.h"
#include "quil_platform/mapped_file.h"
#include "quil_platform/platform.h"
#include "run_verdict.h"

namespace {

namespace fs = std::filesystem;
using quil_base::objects::ChunkId;
using namespace quil_chunk_cache;

// 1,048,576 bytes. It must stay a multiple of 8, because data() fills chunks in 8-byte steps.
constexpr size_t kChunkSize = 1 << 20;

// The environment is read again on each call, by data() and by finish(), so the variable must not
// change during a run. Text that is not a number gives 0, hence no chunks.
size_t chunk_count() {
  const char* v = std::getenv("QUIL_BENCH_CHUNKS");
  return v ? size_t(std::strtoul(v, nullptr, 10)) : 1000;
}

// chunks and ids run in parallel: ids[i] is calculated from chunks[i].
struct Data {
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<ChunkId> ids;
  fs::path base;
  // The files go when the run ends.
  ~Data() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Built on the first call and shared by the benchmarks after that, so they work on the same bytes
// and folder.
Data& data() {
  static Data d = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Error);
    Data d;
    const char* dir = std::getenv("QUIL_BENCH_DIR");
    d.base = fs::path(dir ? dir : fs::temp_directory_path().string()) /
             ("chunk_cache_bench_" + std::to_string(quil_platform::current_pid()));
    fs::remove_all(d.base);
    // The generator's start must not be zero, since shifts and xors would keep it at zero. Being
    // fixed, it gives the same chunks in each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < chunk_count(); ++i) {
      std::vector<uint8_t> c(kChunkSize);
      for (size_t k = 0; k < kChunkSize; k += 8) {
        // One xorshift step yields 8 bytes, so a chunk takes 131,072 steps. x carries on between
        // chunks, which keeps their contents different.
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        std::memcpy(c.data() + k, &x, 8);
      }
      d.ids.push_back(*ChunkId::calculate(c));
      d.chunks.push_back(std::move(c));
    }
    return d;
  }();
  return d;
}

// Writer and reader both derive the path here, so BM_PlainRead finds what plain_write left; the
// suffix keeps it apart from the cache's own file for that id.
fs::path plain_path(const SingleDiskChunkCache& cache, const ChunkId& id) {
  auto p = cache.get_file_path(id, true);
  p += ".plain";
  return p;
}

void finish(benchmark::State& state) {
  // With the default 1000 chunks and 2 iterations this is 2 * 1000 * 1,048,576 = 2,097,152,000
  // bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk_count() * kChunkSize));
  state.counters["chunks"] = double(chunk_count());
}

void BM_ChunkCachePut(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    // Clearing the folder and creating the cache are not timed, and each iteration starts with the
    // earlier chunks gone.
    state.PauseTiming();
    fs::remove_all(d.base / "chunk-cache");
    auto cache = create_chunk_cache(d.base, "");
    state.ResumeTiming();
    for (size_t i = 0; i < d.ids.size(); ++i) {
      auto r = (*cache)->put_chunk(d.ids[i], std::make_unique<quil_chunk_lib::MemChunk>(d.chunks[i]));
      if (!r) run_verdict::fail(state, r.error().msg().c_str());
    }
  }
  finish(state);
}

void plain_write(benchmark::State& state, bool sync) {
  auto& d = data();
  // This cache object stores nothing here; it serves to compute paths.
  SingleDiskChunkCache cache(d.base / "chunk-cache" / "default");
  for (auto _ : state) {
    for (size_t i = 0; i < d.ids.size(); ++i) {
      auto f = quil_platform::RawFile::open(plain_path(cache, d.ids[i]), quil_platform::RawFile::Mode::ReadWriteCreate);
      // The tests short-circuit from left to right. set_len(0) empties a file left by an earlier
      // iteration, and sync is reached just when asked for.
      if (!f || !f->set_len(0) || !f->write_all(d.chunks[i]) || (sync && !f->sync()))
        run_verdict::fail(state, "plain write failed");
    }
  }
  finish(state);
}
void BM_PlainWrite(benchmark::State& state) { plain_write(state, false); }
void BM_PlainWriteFsync(benchmark::State& state) { plain_write(state, true); }

void BM_ChunkCacheGet(benchmark::State& state) {
  auto& d = data();
  // The folder is not filled here: the chunks are those left by the last iteration of
  // BM_ChunkCachePut, so that benchmark has to run first in the same process.
  auto cache = create_chunk_cache(d.base, "");
  std::vector<uint8_t> buf(256 * 1024);
  const ChunkType type = ChunkType(state.range(0));
  for (auto _ : state) {
    for (const auto& id : d.ids) {
      auto c = (*cache)->get_chunk(id, type);
      if (!c) {
        run_verdict::fail(state, c.error().msg().c_str());
        // Leaves the loop over the ids, not the benchmark loop itself.
        break;
      }
      // Every byte is touched: read through the buffer.
      while (*(*c)->read(buf) > 0) {
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  finish(state);
}

void BM_PlainRead(benchmark::State& state) {
  auto& d = data();
  // Reads the files written by the plain write benchmarks, which therefore have to run earlier.
  SingleDiskChunkCache cache(d.base / "chunk-cache" / "default");
  std::vector<uint8_t> buf(256 * 1024);
  for (auto _ : state) {
    for (const auto& id : d.ids) {
      auto f = quil_platform::RawFile::open(plain_path(cache, id), quil_platform::RawFile::Mode::Read);
      if (!f) {
        run_verdict::fail(state, "plain read failed");
        break;
      }
      // The loop ends when a read returns 0. The buffer holds 256 KiB, so a 1 MiB file needs at
      // least four reads before that.
      while (*f->read(buf) > 0) {
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  finish(state);
}

}  // namespace

// Registration order is the run order, and the reading benchmarks depend on it. Real time is used
// because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_ChunkCachePut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// Each Arg makes a separate run, which BM_ChunkCacheGet reads back as its chunk type through
// state.range(0).
BENCHMARK(BM_ChunkCacheGet)->Arg(kChunkTypeMem)->Arg(kChunkTypeMMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
