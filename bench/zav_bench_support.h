#pragma once
// What the zav benches share: a device of a fixed bench key (for ids and SynTunnels), the
// merged 1400-byte SessionData the codec and interface benches move, and the reference
// of the datagram benches: two plain Asio UDP sockets on loopback, sent to in bursts.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/package.h"

namespace zav_bench {

// Datagrams per burst: a burst is sent, then the receiver's count awaited.
inline constexpr size_t kBurst = 32;

// A device told apart by `tag`, all under one key made once.
inline quil_zav::protocol::SharedDevice bench_device(uint8_t tag) {
  static const auto key = quil_base::crypto::PrivateKey::generate_secp256k1().public_key();
  const uint8_t label[1] = {tag};
  auto ep = quil_base::base::Endpoint::from_str("L4udp192.168.1.2:8050").value();
  auto dev = quil_base::objects::object_impl::device_new(std::nullopt,
                                                         quil_base::objects::UniqueId::from_bytes_padded(label), {ep},
                                                         {}, {}, key, quil_base::objects::Area{}, 0)
                 .build();
  return quil_zav::protocol::SharedDevice::make(std::move(dev)).value();
}

// An acknowledging SessionData with 1400 payload bytes, as a stream sends them.
inline quil_zav::protocol::SessionData session_data() {
  quil_zav::protocol::SessionData sd;
  sd.stream_pos = 1 << 20;
  sd.ack_stream_pos = 1 << 19;
  sd.session_id = quil_zav::IncreaseId(3);
  sd.send_time = 5;
  sd.flags = quil_zav::protocol::SessionData::kAck;
  sd.payload.data.assign(1400, 0x5a);
  return sd;
}

// Waits until `received` reaches `expected`; a burst short after 50 ms counts its
// missing datagrams as lost and lowers the expectation.
inline void await_count(const std::atomic<uint64_t>& received, uint64_t& expected, uint64_t& lost) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (received.load(std::memory_order_acquire) < expected) {
    if (std::chrono::steady_clock::now() > limit) {
      const auto got = received.load();
      if (got < expected) {
        lost += expected - got;
        expected = got;
      }
      return;
    }
    std::this_thread::yield();
  }
}

// Two plain Asio sockets on loopback: a receiving thread counts datagrams (of more than
// one byte), the caller sends bursts.
struct PlainPair {
  using udp = asio::ip::udp;
  asio::io_context io;
  udp::socket rx{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket tx{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::endpoint to = rx.local_endpoint();
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  uint64_t expected = 0, lost = 0;

  // `rx_buffer` > 0: the receive buffer asked for, in bytes.
  explicit PlainPair(int rx_buffer = 0) {
    if (rx_buffer > 0) rx.set_option(udp::socket::receive_buffer_size(rx_buffer));
    thread = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      udp::endpoint from;
      while (!stop.load()) {
        std::error_code ec;
        const size_t n = rx.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec && n > 1) received.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~PlainPair() {
    stop.store(true);
    const uint8_t wake[1] = {0};
    tx.send_to(asio::buffer(wake), to);
    thread.join();
  }
  PlainPair(const PlainPair&) = delete;
  PlainPair& operator=(const PlainPair&) = delete;

  void burst(const std::vector<uint8_t>& dgram) {
    for (size_t i = 0; i < kBurst; ++i) {
      std::error_code ec;
      tx.send_to(asio::buffer(dgram), to, 0, ec);
      if (!ec) ++expected;
    }
    await_count(received, expected, lost);
  }
};

// Datagrams per second of both sides, from the paired per-burst medians.
inline void report_dgram_rates(benchmark::State& state) {
  const double ours_ns = state.counters["ours_ns"], anchor_ns = state.counters["anchor_ns"];
  if (ours_ns > 0) state.counters["ours_dgram_per_s"] = double(kBurst) * 1e9 / ours_ns;
  if (anchor_ns > 0) state.counters["anchor_dgram_per_s"] = double(kBurst) * 1e9 / anchor_ns;
}

}  // namespace zav_bench
