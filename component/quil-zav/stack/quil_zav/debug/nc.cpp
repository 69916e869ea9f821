#include "quil_zav/debug/nc.h"

#include <chrono>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "quil_zav/debug/say.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/types/waiter_list.h"
#include "quil_base/async/timer.h"

namespace quil_zav::debug {

namespace debug_nc {
namespace {

constexpr std::string_view kQuestion = "question?";
constexpr std::string_view kProbe = "hello world";
constexpr size_t kReadSize = 128;
constexpr size_t kBenchBlock = 1024;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The display text of a stream I/O failure.
std::string io_text(const quil_base::IoFailure& f) {
  if (!f.text.empty()) return f.text;
  return std::string(stream::to_string(f.kind));
}

}  // namespace
}  // namespace debug_nc

namespace debug_nc {
namespace {

// One read into a zero-filled buffer and its line ("Read <what> success/fail"); false
// when the read failed, after which the stream is dropped without a shutdown.
asio::awaitable<bool> read_and_show(ConsoleConnPtr conn, const stream::StreamGuard& s, const std::string& tag,
                                    std::string_view what) {
  std::vector<uint8_t> buf(kReadSize, 0);
  auto op = s.read_some(buf);
  auto n = co_await std::move(op);
  if (!n) {
    co_await say(conn, tag + " Read " + std::string(what) + " fail, err=" + io_text(n.error()) + "\r\n");
    co_return false;
  }
  co_await say(conn, tag + " Read " + std::string(what) + " success, len=" + std::to_string(*n) +
                         " content=" + utf8_lossy(std::span<const uint8_t>(buf).first(*n)) + "\r\n");
  co_return true;
}

}  // namespace
}  // namespace debug_nc

std::string utf8_lossy(std::span<const uint8_t> b) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // The sequence length the lead byte asks for, and the range its second byte must
    // fall in (the later ones are 80..BF).
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < need && i + k < b.size(); ++k) {
      const uint8_t x = b[i + k];
      const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (x < l || x > h) break;
    }
    if (k == need) {
      out.append(reinterpret_cast<const char*>(b.data() + i), need);
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

asio::awaitable<std::optional<std::string>> nc_task(uint32_t index, ConsoleConnPtr conn,
                                                    std::shared_ptr<stack::ZavStack> stack, Device remote,
                                                    uint16_t port, uint32_t bench) {
  const std::string tag = "[" + std::to_string(index) + "]";
  co_await say(conn, tag + " connecting stream\r\n");

  auto manager = stack ? stack->stream_manager() : nullptr;
  if (!manager) co_return "Err: stack closed\r\n";
  tunnel::builder::BuildTunnelParams params{remote.desc, std::nullopt, remote};
  auto connecting = manager->connect(port, std::vector<uint8_t>(debug_nc::kQuestion.begin(), debug_nc::kQuestion.end()), std::move(params));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return "Err: " + connected.error().msg() + "\r\n";
  const stream::StreamGuard s = std::move(*connected);
  co_await say(conn, tag + " Connect success, read answer\r\n");

  if (!co_await debug_nc::read_and_show(conn, s, tag, "answer")) co_return std::nullopt;
  {
    auto op = s.write_all(debug_nc::bytes_of(debug_nc::kProbe));
    (void)co_await std::move(op);
  }
  if (!co_await debug_nc::read_and_show(conn, s, tag, "data")) co_return std::nullopt;
  co_await say(conn, tag + " Ok: stream connected\r\n");

  if (bench != 0) {
    co_await say(conn, tag + " start bench size=" + std::to_string(bench) + "MB\r\n");
    const auto block = random_text(debug_nc::kBenchBlock);
    const uint32_t count = bench * uint32_t(1024);
    uint32_t written = 0;
    const auto start = quil_base::async::mono_now();
    do {
      auto op = s.write_all(block);
      auto w = co_await std::move(op);
      if (!w) {
        co_await say(conn, tag + " write err=" + debug_nc::io_text(w.error()) + "\r\n");
        break;
      }
      ++written;
    } while (written < count);
    const double cost = std::chrono::duration<double>(quil_base::async::mono_now() - start).count();
    const double speed = cost > 0 ? double(written) / cost : 999999.9;
    co_await say(conn, fmt::format("{} bench over. cost={:.3f}s len={}KB speed={:.1f}KB/s\r\n", tag, cost, written, speed));
  }
  (void)s.shutdown(stream::ShutdownHow::Both);
  co_return std::nullopt;
}

asio::awaitable<Reply> handle_nc(const HandlerContext& cx, cmd::Nc c) {
  // The block count of a bench is 32-bit, and every task holds a stream open.
  if (c.bench >= kNcBenchLimit) co_return "invalid argument " + std::to_string(c.bench) + "\r\n";
  if (c.task > kNcMaxTasks) co_return "invalid argument " + std::to_string(c.task) + "\r\n";
  const uint32_t n = c.task == 0 ? 1 : c.task;
  auto ex = co_await asio::this_coro::executor;
  std::vector<types::Waiter> ended;
  ended.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto [signal, waiter] = types::WaiterSignal::make();
    ended.push_back(std::move(waiter));
    auto body = [](uint32_t i, ConsoleConnPtr conn, std::shared_ptr<stack::ZavStack> stack, Device remote,
                   uint16_t port, uint32_t bench, types::WaiterSignal done) -> asio::awaitable<void> {
      auto task = nc_task(i, conn, std::move(stack), std::move(remote), port, bench);
      auto failed = co_await std::move(task);
      if (failed) {
        co_await say(conn, "nc_task err=" + *failed + "\r\n");
      }
      done.signal();
    };
    asio::co_spawn(ex, body(i, cx.conn, cx.stack, c.remote, c.port, c.bench, std::move(signal)), asio::detached);
  }
  for (auto& w : ended) {
    auto op = w.wait();
    co_await std::move(op);
  }
  co_return std::nullopt;
}

}  // namespace quil_zav::debug
