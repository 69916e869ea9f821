// Whole-object codec throughput through the any-object dispatch: decode, encode and id
// computation of a Device and of a Dir whose descriptor lists 1,000 entries, each
// beside a plain SHA-256 of the same bytes (the cost the codec is measured against).
// The decode benchmarks run SHA-256 alternately with the decode in the same run and
// report both (ours_ns, anchor_ns) and their ratio.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "paired.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/any_named_object.h"
#include "quil_base/objects/standard_object.h"
#include "run_verdict.h"

namespace {
using namespace quil_base;
using namespace quil_base::objects;

ObjectId some_id(uint16_t obj_type, const std::string& seed) {
  return ObjectIdBuilder(obj_type).build(crypto::hash_data(seed).as_slice());
}

// A device as the installer makes one: an RSA key, an owner, an area, two endpoints,
// an SN list and a signature-free body.
const Device& device() {
  static const Device d = [] {
    auto key = crypto::PrivateKey::generate_rsa(2048).value().public_key();
    std::vector<base::Endpoint> eps = {base::Endpoint::from_str("L4udp192.168.1.2:8050").value(),
                                       base::Endpoint::from_str("L4tcp192.168.1.2:8050").value()};
    std::vector<DeviceId> sn = {DeviceId::try_from(some_id(1, "sn")).value()};
    UniqueId uid = UniqueId::from_bytes_padded(crypto::hash_data(std::string("uid")).as_slice());
    return object_impl::device_new(some_id(2, "owner"), uid, std::move(eps), std::move(sn), {}, std::move(key),
                                   Area{156, 0, 1, 0}, 0)
        .build();
  }();
  return d;
}

// A dir without body whose descriptor holds 1,000 entries inline.
const Dir& dir() {
  static const Dir d = [] {
    NDNObjectList list;
    for (int i = 0; i < 1000; ++i) {
      list.object_map.emplace(UncheckedInnerPath(fmt::format("photos/{:04}.jpg", i)),
                              InnerNodeInfo{Attributes{0}, InnerNode(some_id(8, std::to_string(i)))});
    }
    object_impl::DirBuilder b(DirDescContent{Attributes{0}, NDNObjectInfo(std::move(list))}, DirBodyContent{});
    b.owner(some_id(2, "owner"));
    Dir obj = std::move(b).build();
    obj.body.reset();
    return obj;
  }();
  return d;
}

template <class O>
const std::vector<uint8_t>& bytes_of(const O& obj) {
  static const std::vector<uint8_t> b = obj.encode_to_vec().value();
  return b;
}

// Decoding through the any-object dispatch, beside SHA-256 of the same bytes in the
// same run (alternating batches; ratio = SHA-256 time / decode time).
template <class O>
void decode(benchmark::State& state, const O& obj) {
  const auto& bytes = bytes_of(obj);
  bool ok = true;
  const size_t calls = paired::run(
      state,
      [&] {
        auto d = AnyNamedObject::raw_decode(bytes);
        ok = ok && d.has_value();
        benchmark::DoNotOptimize(d);
      },
      [&] {
        auto h = crypto::hash_data(std::span<const uint8_t>(bytes));
        benchmark::DoNotOptimize(h);
      });
  if (!ok) run_verdict::fail(state, "decode failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(calls) * int64_t(bytes.size()));
  state.counters["object_bytes"] = double(bytes.size());
}

// The kind's own decoder, without the dispatch: the difference is what the dispatch costs.
template <class O>
void decode_typed(benchmark::State& state, const O& obj) {
  const auto& bytes = bytes_of(obj);
  for (auto _ : state) {
    auto d = O::raw_decode(bytes);
    if (!d) run_verdict::fail(state, "decode failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

template <class O>
void encode(benchmark::State& state, const O& obj) {
  const AnyNamedObject any(StandardObject{obj});
  const auto& bytes = bytes_of(obj);
  for (auto _ : state) {
    auto n = any.raw_measure();
    std::vector<uint8_t> out(*n);
    auto r = any.raw_encode(out);
    if (!r) run_verdict::fail(state, "encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

template <class O>
void calculate_id(benchmark::State& state, const O& obj) {
  const AnyNamedObject any(StandardObject{obj});
  for (auto _ : state) {
    auto id = any.calculate_id();
    if (!id) run_verdict::fail(state, "no id");
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// SHA-256 of the whole object's bytes: the floor decode and encode are compared with.
template <class O>
void sha256_object(benchmark::State& state, const O& obj) {
  const auto& bytes = bytes_of(obj);
  for (auto _ : state) {
    auto h = crypto::hash_data(std::span<const uint8_t>(bytes));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// SHA-256 of the descriptor's hash encoding alone: the floor of id computation.
template <class O>
void sha256_hash_input(benchmark::State& state, const O& obj) {
  const auto input = obj.desc.raw_hash_encode_bytes().value();
  for (auto _ : state) {
    auto h = crypto::hash_data(std::span<const uint8_t>(input));
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["hash_input_bytes"] = double(input.size());
}

void BM_Device_Decode(benchmark::State& s) { decode(s, device()); }
void BM_Device_DecodeTyped(benchmark::State& s) { decode_typed(s, device()); }
void BM_Device_Encode(benchmark::State& s) { encode(s, device()); }
void BM_Device_Sha256OfObject(benchmark::State& s) { sha256_object(s, device()); }
void BM_Device_CalculateId(benchmark::State& s) { calculate_id(s, device()); }
void BM_Device_Sha256OfHashInput(benchmark::State& s) { sha256_hash_input(s, device()); }
void BM_Dir1000_Decode(benchmark::State& s) { decode(s, dir()); }
void BM_Dir1000_DecodeTyped(benchmark::State& s) { decode_typed(s, dir()); }
void BM_Dir1000_Encode(benchmark::State& s) { encode(s, dir()); }
void BM_Dir1000_Sha256OfObject(benchmark::State& s) { sha256_object(s, dir()); }
void BM_Dir1000_CalculateId(benchmark::State& s) { calculate_id(s, dir()); }
void BM_Dir1000_Sha256OfHashInput(benchmark::State& s) { sha256_hash_input(s, dir()); }

BENCHMARK(BM_Device_Decode)->UseManualTime();
BENCHMARK(BM_Device_DecodeTyped);
BENCHMARK(BM_Device_Encode);
BENCHMARK(BM_Device_Sha256OfObject);
BENCHMARK(BM_Device_CalculateId);
BENCHMARK(BM_Device_Sha256OfHashInput);
BENCHMARK(BM_Dir1000_Decode)->UseManualTime();
BENCHMARK(BM_Dir1000_DecodeTyped);
BENCHMARK(BM_Dir1000_Encode);
BENCHMARK(BM_Dir1000_Sha256OfObject);
BENCHMARK(BM_Dir1000_CalculateId);
BENCHMARK(BM_Dir1000_Sha256OfHashInput);

}  // namespace
