// Encode and decode of a meta transaction whose descriptor lists 100 CreateDesc bodies,
// beside a plain memcpy of the same bytes (the limit the codec is measured against).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_id.h"
#include "quil_base_meta/tx.h"

namespace {
using namespace quil_base;
using namespace quil_base_meta;

// The transaction is built once, on the first call, and later calls return the same const object.
const MetaTx& tx() {
  static const MetaTx t = [] {
    const auto caller = objects::ObjectIdBuilder(1).build(crypto::hash_data(std::string("caller")).as_slice());
    auto builder = meta_tx_new(1, TxCaller::id_of(caller), 0, 10, 10,
                               MetaTxBody::create_desc(CreateDescTx{0, std::nullopt, 0, crypto::hash_data(std::string("0")), 0}),
                               std::vector<uint8_t>(200, 7));
    MetaTx out = std::move(builder).build();
    auto& list = out.desc.desc_content.body.body;
    // Body 0 went in through the builder, so i runs from 1 to 99 and brings the list to 100;
    // hashing the index gives each body different content.
    for (int i = 1; i < 100; ++i) {
      list.push_back(MetaTxBody::create_desc(
          CreateDescTx{0, std::nullopt, i, crypto::hash_data(std::to_string(i)), uint32_t(i)}));
    }
    return out;
  }();
  return t;
}

// Encoded once and shared: decode and memcpy read this same buffer, and its size is the byte count
// behind all three rates. value() throws if the encoding failed.
const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = tx().encode_to_vec().value();
  return b;
}

void BM_MetaTxEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto v = tx().encode_to_vec();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes().size()));
}
BENCHMARK(BM_MetaTxEncode);

void BM_MetaTxDecode(benchmark::State& state) {
  // Taken before the loop so that a first call's encoding stays out of the timing.
  const auto& b = bytes();
  for (auto _ : state) {
    auto d = MetaTx::raw_decode(codec::Input(b));
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_MetaTxDecode);

void BM_MetaTxMemcpy(benchmark::State& state) {
  const auto& b = bytes();
  // Allocated once, outside the loop, so only the copy is timed.
  std::vector<uint8_t> out(b.size());
  for (auto _ : state) {
    std::memcpy(out.data(), b.data(), b.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler assume the copied bytes are read; otherwise it could drop the repeated
    // copies as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_MetaTxMemcpy);

}  // namespace
