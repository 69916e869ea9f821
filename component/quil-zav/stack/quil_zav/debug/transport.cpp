#include "quil_zav/debug/transport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/debug/ping.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/stack/stack.h"
#include "quil_base/async/timer.h"

namespace quil_zav::debug {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::debug::stub";
using quil_base::Error;
using quil_base::ErrorCode;
using datagram::DatagramOptions;
using datagram::DatagramTunnelGuard;
using datagram::ReceivedDatagram;

}  // namespace

namespace debug_transport {
namespace {

constexpr std::chrono::milliseconds kStatusInterval{200};
constexpr std::string_view kPingData = "debug";

using Md5 = std::array<uint8_t, 16>;
Md5 md5(std::span<const uint8_t> data) {
  Md5 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string bind_failed(const Error& e) { return "deamon bind datagram tunnel failed for " + e.to_string() + "\r\n"; }

// A datagram tunnel on a random vport; the refusal reply when none can be bound.
std::variant<DatagramTunnelGuard, std::string> bind_random(const HandlerContext& cx) {
  auto dm = cx.stack->datagram_manager();
  if (!dm) return bind_failed(Error(ErrorCode::ErrorState, "stack closed"));
  auto bound = dm->bind(0);
  if (!bound) return bind_failed(bound.error());
  return std::move(*bound);
}

// The next batch on the tunnel; `TimedOut` after `timeout` seconds of the project clock;
// `Closing` as soon as the stack closes (the command then ends, so nothing it holds
// outlives the stack).
struct TimedOut {};
struct Closing {};
using Batch = std::variant<std::vector<ReceivedDatagram>, TimedOut, Closing>;

asio::awaitable<Batch> next_batch(const HandlerContext& cx, const DatagramTunnelGuard& tunnel, uint64_t timeout) {
  // Beyond this the wait is as good as endless; the clock arithmetic stays in range.
  constexpr uint64_t kMaxSecs = uint64_t(100) * 365 * 24 * 3600;
  auto wait = quil_base::async::race(tunnel.recv_v(), cx.stack->sleep_or_stop(std::chrono::seconds(std::min(timeout, kMaxSecs))));
  auto r = co_await std::move(wait);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (std::get<1>(r)) co_return TimedOut{};
  co_return Closing{};
}

const ReceivedDatagram* matching(const std::vector<ReceivedDatagram>& batch, const DatagramOptions& sent) {
  for (const auto& d : batch)
    if (d.options.sequence == sent.sequence) return &d;
  return nullptr;
}

// Round trips are local intervals: measured on the monotonic clock from `t0`
// (`quil_base::async::mono_now_us`).
uint64_t since(uint64_t t0) {
  const uint64_t now = quil_base::async::mono_now_us();
  return now > t0 ? now - t0 : 0;
}

}  // namespace
}  // namespace debug_transport

std::string elapsed_ms_text(uint64_t elapsed_us) { return fmt::format("{:.1f}", double(elapsed_us) / 1000.0); }

std::string seconds_text(uint64_t secs) { return secs == 0 ? std::string("0ns") : std::to_string(secs) + "s"; }

asio::awaitable<Reply> handle_test(const HandlerContext& cx, cmd::Test) {
  co_await cx.conn->write("hello\r\n");
  co_await cx.conn->write("zav\r\n");
  co_return std::nullopt;
}

asio::awaitable<Reply> handle_ping(const HandlerContext& cx, cmd::Ping c) {
  auto bound = debug_transport::bind_random(cx);
  if (auto* refused = std::get_if<std::string>(&bound)) co_return std::move(*refused);
  const auto tunnel = std::get<DatagramTunnelGuard>(std::move(bound));
  auto remote = quil_base::objects::object_impl::device_id(c.remote.desc);
  if (!remote) co_return debug_transport::bind_failed(remote.error());
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(debug_transport::kPingData.data()), debug_transport::kPingData.size());
  for (uint32_t i = 0; i < c.count; ++i) {
    DatagramOptions options;
    co_await cx.conn->write("send ping.\r\n");
    const uint64_t t0 = quil_base::async::mono_now_us();
    options.sequence = TempSeq(uint32_t(t0));
    if (auto sent = tunnel.send_to(data, options, *remote, kPingVport); !sent)
      QLOG_DEBUG("ping send to {} failed: {}", remote->to_string(), sent.error().text);
    auto batch = co_await debug_transport::next_batch(cx, tunnel, c.timeout);
    if (std::holds_alternative<debug_transport::Closing>(batch)) break;
    if (std::holds_alternative<debug_transport::TimedOut>(batch)) {
      co_await cx.conn->write("timeout\r\n");
      continue;
    }
    if (debug_transport::matching(std::get<0>(batch), options))
      co_await cx.conn->write("respose. time: " + elapsed_ms_text(debug_transport::since(t0)) + " ms\r\n");
  }
  co_return std::nullopt;
}

asio::awaitable<Reply> handle_sn_conn_status(const HandlerContext& cx, cmd::SnConnStatus c) {
  // Five checks a second of the time-out, 30 without one.
  uint64_t budget = c.timeout == 0 ? 30 : (c.timeout > std::numeric_limits<uint64_t>::max() / 5
                                               ? std::numeric_limits<uint64_t>::max()
                                               : c.timeout * 5);
  for (uint64_t check = 1;; ++check) {
    auto sn = cx.stack->sn_client();
    auto ping = sn ? sn->ping() : nullptr;
    if (ping && ping->is_online()) {
      co_await cx.conn->write("Ok: sn connected\r\n");
      co_return std::nullopt;
    }
    QLOG_DEBUG("sn_conn_status check {}: not connected", check);
    if (--budget == 0) {
      co_await cx.conn->write("Err: sn connect timeout\r\n");
      co_return std::nullopt;
    }
    auto pause = cx.stack->sleep_or_stop(debug_transport::kStatusInterval);
    if (!co_await std::move(pause)) co_return std::nullopt;  // the stack closes
  }
}

asio::awaitable<Reply> bench_datagram(const HandlerContext& cx, cmd::BenchDatagram c, BenchRange range) {
  const std::string flag = c.plaintext ? "true" : "false";
  co_await cx.conn->write("bench_datagram: plaintext:" + flag + " timeout:" + seconds_text(c.timeout) +
                          " from:" + std::to_string(range.from) + " to:" + std::to_string(range.to) + "\r\n");
  auto bound = debug_transport::bind_random(cx);
  if (auto* refused = std::get_if<std::string>(&bound)) co_return std::move(*refused);
  const auto tunnel = std::get<DatagramTunnelGuard>(std::move(bound));
  auto remote = quil_base::objects::object_impl::device_id(c.remote.desc);
  if (!remote) co_return debug_transport::bind_failed(remote.error());
  uint64_t success = 0;
  for (uint64_t size = range.from; size < range.to; ++size) {
    DatagramOptions options;
    co_await cx.conn->write("send data.\r\n");
    const auto payload = random_data(size);
    const uint64_t t0 = quil_base::async::mono_now_us();
    const uint64_t node_t0 = quil_base::base::time::node_time_now();
    options.sequence = TempSeq(uint32_t(t0));
    if (size % 2 == 0) options.create_time = node_t0 + 10;
    if (size % 4 == 0) options.send_time = node_t0 + 20;
    if (size % 8 == 0) options.author_id = *remote;
    options.plaintext = c.plaintext;
    if (auto sent = tunnel.send_to(payload, options, *remote, range.vport); !sent)
      QLOG_DEBUG("bench send of {} bytes to {} failed: {}", size, remote->to_string(), sent.error().text);
    auto batch = co_await debug_transport::next_batch(cx, tunnel, c.timeout);
    if (std::holds_alternative<debug_transport::Closing>(batch)) break;
    if (std::holds_alternative<debug_transport::TimedOut>(batch)) {
      co_await cx.conn->write("timeout\r\n");
      continue;
    }
    const ReceivedDatagram* echo = debug_transport::matching(std::get<0>(batch), options);
    if (!echo) continue;
    if (debug_transport::md5(echo->data) == debug_transport::md5(payload)) ++success;
    const uint64_t total = size - range.from + 1;
    co_await cx.conn->write("respose: plaintext: " + flag + " time: " + elapsed_ms_text(debug_transport::since(t0)) +
                            " ms, success " + std::to_string(success) + "/" + std::to_string(total) + ", fail " +
                            std::to_string(total - success) + "\r\n");
  }
  co_return std::nullopt;
}

asio::awaitable<Reply> handle_bench_datagram(const HandlerContext& cx, cmd::BenchDatagram c) {
  return bench_datagram(cx, std::move(c), BenchRange{});
}

}  // namespace quil_zav::debug
