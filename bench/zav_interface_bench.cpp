// The UDP interface on its hot paths, each beside an anchor measured in the same run:
//  - the box codec on a box of one merged 1400-byte SessionData under a known key,
//    against one EVP AES-256-CBC pass over the same plaintext (encode: encrypt, decode:
//    decrypt);
//  - datagrams through a UdpInterface pair on 127.0.0.1 (boxes, and raw data behind a
//    mix hash), against two plain Asio UDP sockets moving datagrams of the same size.
// Datagram runs send bursts of kBurst and wait until the receiver counted them, so the
// receive buffer never overflows; one call is one burst. Datagrams per second are
// kBurst * 1e9 / ours_ns (the dgram_per_s counters).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "paired.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/host.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/protocol/package.h"
#include "zav_bench_support.h"

namespace {
using namespace quil_zav;
using namespace quil_zav::protocol;
using quil_base::codec::Input;
using quil_base::codec::Region;
using quil_zav::history::Keystore;
using quil_zav::interface::PackageBoxEncodeContext;
using quil_zav::interface::UdpBoxDecodeContext;
using quil_zav::interface::UdpInterface;

using zav_bench::kBurst;
using zav_bench::PlainPair;

DeviceId device_id(uint8_t tag) { return zav_bench::bench_device(tag).id(); }

Keystore make_keystore() {
  auto pk = quil_base::crypto::PrivateKey::generate_secp256k1();
  return Keystore(pk, quil_base::crypto::Signer(pk.public_key(), pk), {});
}

// A box of one SessionData from `from` under a key the receiver's store knows.
struct BoxSetup {
  DeviceId from = device_id(1);
  DeviceId to = device_id(2);
  SessionKey key{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
  Keystore receiver = make_keystore();
  PackageBox box{to, key};
  BoxSetup() {
    box.push(zav_bench::session_data());
    receiver.add_key(key, from);
  }
  std::vector<uint8_t> encoded(const PackageBoxEncodeContext& ctx = {}) const {
    std::vector<uint8_t> buf(interface::kBoxBufferSize);
    auto rest = interface::encode_udp_box(box, buf, ctx).value();
    buf.resize(buf.size() - rest.size());
    return buf;
  }
};

// One-shot AES-256-CBC as a caller without a cached context would do it: a fresh init
// with key and IV on a reused EVP context, update, final.
struct Evp {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32];
  uint8_t iv[16];
  explicit Evp(const quil_base::crypto::AesKey& k) {
    std::memcpy(key, k.as_slice().data(), 32);
    std::memcpy(iv, k.as_slice().data() + 32, 16);
  }
  ~Evp() { EVP_CIPHER_CTX_free(ctx); }
  size_t encrypt(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    int a = 0, b = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &a, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
    return size_t(a + b);
  }
  size_t decrypt(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    int a = 0, b = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, out.data(), &a, in.data(), int(in.size()));
    if (EVP_DecryptFinal_ex(ctx, out.data() + a, &b) != 1) throw std::runtime_error("evp decrypt");
    return size_t(a + b);
  }
};

void BM_UdpBox_Encode_SessionData1400(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  BoxSetup s;
  PackageBoxEncodeContext plain_ctx;
  plain_ctx.plaintext = true;
  const auto plain_dgram = s.encoded(plain_ctx);
  const std::vector<uint8_t> plaintext(plain_dgram.begin() + 8, plain_dgram.end());
  Evp evp(s.key.enc_key);
  std::vector<uint8_t> out(interface::kBoxBufferSize), evp_out(plaintext.size() + 32);
  paired::run(
      state,
      [&] {
        auto r = interface::encode_udp_box(s.box, out);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        benchmark::DoNotOptimize(evp.encrypt(plaintext, evp_out));
        benchmark::ClobberMemory();
      });
  state.counters["plain_bytes"] = double(plaintext.size());
  state.counters["dgram_bytes"] = double(s.encoded().size());
}
BENCHMARK(BM_UdpBox_Encode_SessionData1400)->UseManualTime();

void BM_UdpBox_Decode_SessionData1400(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  BoxSetup s;
  const auto dgram = s.encoded();
  const std::vector<uint8_t> cipher(dgram.begin() + 8, dgram.end());
  Evp evp(s.key.enc_key);
  std::vector<uint8_t> work(interface::kBoxBufferSize), evp_out(cipher.size() + 32);
  paired::run(
      state,
      [&] {
        auto r = interface::decode_udp_box(Input(dgram), UdpBoxDecodeContext{s.receiver, false, work, nullptr});
        if (!r || r->packages().size() != 1) throw std::runtime_error("decode");
        benchmark::DoNotOptimize(r);
      },
      [&] {
        benchmark::DoNotOptimize(evp.decrypt(cipher, evp_out));
        benchmark::ClobberMemory();
      });
  state.counters["dgram_bytes"] = double(dgram.size());
}
BENCHMARK(BM_UdpBox_Decode_SessionData1400)->UseManualTime();

// The receiving stack: counts what the interface hands up.
class CountingHost : public interface::InterfaceHost {
 public:
  explicit CountingHost(Keystore ks) : keystore_(std::move(ks)) {}
  quil_base::Result<void> on_udp_package_box(PackageBox, std::shared_ptr<UdpInterface>,
                                             const interface::Endpoint&) override {
    received.fetch_add(1, std::memory_order_release);
    return {};
  }
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t>, const history::FoundKey&,
                                          std::shared_ptr<UdpInterface>, const interface::Endpoint&) override {
    received.fetch_add(1, std::memory_order_release);
    return {};
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<interface::AcceptInterface>, PackageBox) override {
    return {};
  }
  Keystore keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return device_id(2); }
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return std::chrono::milliseconds(5000); }

  std::atomic<uint64_t> received{0};

 private:
  Keystore keystore_;
  mutable asio::io_context io_;
};

// A UdpInterface pair on loopback; only the receiver runs its receive thread.
struct IfacePair {
  BoxSetup s;
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>(s.receiver);
  std::shared_ptr<UdpInterface> rx, tx;
  interface::Endpoint to;
  uint64_t expected = 0, lost = 0, send_failed = 0;

  IfacePair() {
    const auto local = interface::Endpoint::from_str("L4udp127.0.0.1:0").value();
    rx = UdpInterface::bind(local, std::nullopt, std::nullopt, {}).value();
    tx = UdpInterface::bind(local, std::nullopt, std::nullopt, {}).value();
    rx->start(host);
    to = interface::Endpoint::from_str("L4udp127.0.0.1:" + std::to_string(rx->bound_port())).value();
  }
  ~IfacePair() {
    tx->stop();
    rx->stop();
  }
  template <class Send>
  void burst(Send send) {
    for (size_t i = 0; i < kBurst; ++i) {
      if (send())
        ++expected;
      else
        ++send_failed;
    }
    zav_bench::await_count(host->received, expected, lost);
  }
};

void report(benchmark::State& state, uint64_t ours_lost, uint64_t ours_failed, uint64_t anchor_lost,
            size_t dgram_bytes) {
  state.counters["burst"] = double(kBurst);
  state.counters["dgram_bytes"] = double(dgram_bytes);
  state.counters["ours_lost"] = double(ours_lost);
  state.counters["ours_send_failed"] = double(ours_failed);
  state.counters["anchor_lost"] = double(anchor_lost);
  zav_bench::report_dgram_rates(state);
}

void BM_UdpInterface_Boxes_vs_PlainAsio(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  IfacePair p;
  PlainPair plain(52428800);
  const auto same_size = p.s.encoded();
  paired::run(
      state, [&] { p.burst([&] { return p.tx->send_box_to({}, p.s.box, p.to).has_value(); }); },
      [&] { plain.burst(same_size); }, 2e-3);
  report(state, p.lost, p.send_failed, plain.lost, same_size.size());
}
BENCHMARK(BM_UdpInterface_Boxes_vs_PlainAsio)->UseManualTime()->MinTime(2.0);

void BM_UdpInterface_RawData_vs_PlainAsio(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  IfacePair p;
  PlainPair plain(52428800);
  std::vector<uint8_t> raw(8 + 1400, 0x5a);
  paired::run(
      state, [&] { p.burst([&] { return p.tx->send_raw_data(p.s.key, raw, p.to).has_value(); }); },
      [&] { plain.burst(raw); }, 2e-3);
  report(state, p.lost, p.send_failed, plain.lost, raw.size());
}
BENCHMARK(BM_UdpInterface_RawData_vs_PlainAsio)->UseManualTime()->MinTime(2.0);

}  // namespace
