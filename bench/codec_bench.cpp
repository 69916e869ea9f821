// Codec and hashing throughput: hash_data beside a bare OpenSSL EVP SHA-256 call on the
// same 1 MiB buffer, a large byte vector through the vector codec (its encode beside a
// plain allocation and memcpy, run alternately), and maps of 10,000 entries (the hash
// map sorts its keys on encode).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "paired.h"
#include "quil_base/codec/collections.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"

namespace {
using namespace quil_base;
using namespace quil_base::codec;

constexpr size_t kMiB = 1 << 20;

const std::vector<uint8_t>& mib_buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kMiB);
    std::mt19937 rng(1);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  }();
  return buf;
}

void BM_HashData_1MiB(benchmark::State& state) {
  const auto& buf = mib_buffer();
  for (auto _ : state) {
    auto h = crypto::hash_data(std::span<const uint8_t>(buf));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_HashData_1MiB);

void BM_RawEvpSha256_1MiB(benchmark::State& state) {
  const auto& buf = mib_buffer();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_RawEvpSha256_1MiB);

// Ours beside a plain copy of the bytes into a new buffer of the encoded size (an
// allocation left uninitialised, the count and a memcpy): ratio = its time / ours.
void BM_VecU8_Encode(benchmark::State& state) {
  const auto& buf = mib_buffer();
  const size_t calls = paired::run(
      state,
      [&] {
        auto v = encode_to_vec(buf);
        benchmark::DoNotOptimize(v->data());
        benchmark::ClobberMemory();
      },
      [&] {
        std::unique_ptr<uint8_t[]> out(new uint8_t[buf.size() + 4]);
        const uint32_t head = 0xC0000000u | uint32_t(buf.size());
        std::memcpy(out.get(), &head, 4);
        std::memcpy(out.get() + 4, buf.data(), buf.size());
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
      },
      2e-3);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(calls) * int64_t(buf.size()));
}
BENCHMARK(BM_VecU8_Encode)->UseManualTime();

void BM_VecU8_Decode(benchmark::State& state) {
  const auto enc = *encode_to_vec(mib_buffer());
  for (auto _ : state) {
    auto v = raw_decode<std::vector<uint8_t>>(Input(enc));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(enc.size()));
}
BENCHMARK(BM_VecU8_Decode);

template <class Map>
Map make_map() {
  Map m;
  std::mt19937 rng(2);
  while (m.size() < 10000) m.emplace(fmt::format("key-{:08x}", rng()), uint64_t(rng()));
  return m;
}

template <class Map>
void BM_Map10k_Encode(benchmark::State& state) {
  const Map m = make_map<Map>();
  for (auto _ : state) {
    auto v = encode_to_vec(m);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}
template <class Map>
void BM_Map10k_Decode(benchmark::State& state) {
  const auto enc = *encode_to_vec(make_map<Map>());
  for (auto _ : state) {
    auto v = raw_decode<Map>(Input(enc));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
using HashMap = std::unordered_map<std::string, uint64_t>;
using TreeMap = std::map<std::string, uint64_t>;
BENCHMARK_TEMPLATE(BM_Map10k_Encode, HashMap);
BENCHMARK_TEMPLATE(BM_Map10k_Decode, HashMap);
BENCHMARK_TEMPLATE(BM_Map10k_Encode, TreeMap);
BENCHMARK_TEMPLATE(BM_Map10k_Decode, TreeMap);

}  // namespace
