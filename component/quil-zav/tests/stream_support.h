#pragma once
// Test stacks with the stream layer: a TestStack (tunnel_support.h) plus a stream host
// over it, the real StreamManager installed as its stream seam, and the real tunnel
// builders (no SN or PN clients: `NoSnSeam`). Open two per test and join them with an
// active tunnel:
//
//   auto a = StreamStack::open("a"), b = StreamStack::open("b");
//   auto link = connect_tcp(a, b);          // a dials b: a's tunnel has b's port, b's has 0
//   auto l = b.streams->listen(80).value();
//   auto guard = a.connect(b, 80, bytes("hi"));
//
// The stacks close on the test thread when the StreamStack goes (streams first, then the
// stack), so no stream, listener or socket outlives its test.
//
// Also the byte helpers of the transfer tests: seeded random bytes, sha256sum's digest
// of them, and coroutines that write them all to a stream or read and hash what came.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/crypto/hash.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/guard.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/stream/package/write.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "clock_support.h"
#include "tunnel_support.h"
#include "udp_link_support.h"

namespace stream_test {

using namespace tunnel_test;
using clock_test::advance_when_waited;
using clock_test::SettledClock;
using clock_test::follow_deadlines_until_ready;
using clock_test::kEventLimit;
namespace qs = quil_zav::stream;
using qs::StreamConfig;
using qs::StreamContainer;
using qs::StreamContainerPtr;
using qs::StreamGuard;
using qs::StreamListenerGuard;
using qs::StreamManager;
using qs::StreamPhase;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The builders' view of SN and PN clients for a stack that runs none: no call manager,
// no SN cache, no PNs; the local device is the stack's own.
class NoSnSeam : public qt::builder::BuilderSnSeam {
 public:
  explicit NoSnSeam(Device local) : local_(std::move(local)) {}
  std::shared_ptr<quil_zav::sn::client::call::CallManager> call_manager() const override { return nullptr; }
  std::shared_ptr<quil_zav::sn::client::SnCache> sn_cache() const override { return nullptr; }
  Device local_device() const override { return local_; }
  std::vector<DeviceId> active_pn_list() const override { return {}; }
  std::vector<DeviceId> passive_pn_list() const override { return {}; }

 private:
  Device local_;
};

class StreamStack {
 public:
  struct Options {
    TestStack::Options stack{};
    StreamConfig stream{};
    // The real tunnel builders as the stack's builder seam; false keeps the recorder.
    bool real_builders = true;
    // The first stream local id is seed + 1.
    uint32_t id_seed = 0;
  };

  static StreamStack open(std::string_view label) { return open(label, Options()); }
  static StreamStack open(std::string_view label, Options options) {
    StreamStack s;
    s.stack = TestStack::open(label, options.stack);
    s.sn = std::make_shared<NoSnSeam>(s.stack->device());
    s.host = qs::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(s.stack.shared()), options.stream, s.sn,
                                         options.id_seed);
    s.streams = StreamManager::create(std::weak_ptr<qs::StreamHost>(s.host));
    s.host->set_stream_manager(s.streams);
    s.stack->set_streams(s.streams);
    if (options.real_builders)
      s.stack->set_builders(qt::builder::make_builder_seam(std::weak_ptr<qt::TunnelHost>(s.stack.shared()), s.sn));
    return s;
  }

  StreamStack() = default;
  StreamStack(StreamStack&&) noexcept = default;
  StreamStack& operator=(StreamStack&&) noexcept = default;
  ~StreamStack() { close(); }

  // Closes every stream and listener, then the stack (io thread joined here).
  void close() {
    if (!stack) return;
    if (streams) streams->close();
    stack->set_streams(nullptr);
    stack->close();
    if (host) host->clear_stream_manager();
    streams.reset();
    host.reset();
    stack = StackHandle();
  }

  TestStack* operator->() const { return stack.get(); }
  TestStack& operator*() const { return *stack; }

  // Runs on the stack's io thread what was queued there before this call, then what
  // that queued in turn, `rounds` deep (a woken task resumes through a post or two).
  void drain(int rounds = 4) const {
    if (stack) clock_test::drain(*stack, rounds);
  }

  // Runs `op` on the stack's io thread and waits for it (at most `limit` real time).
  template <class T>
  std::optional<T> await(asio::awaitable<T> op, std::chrono::milliseconds limit = 30000ms) {
    auto fut = stack->spawn(std::move(op));
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
  // Starts a connect to `port` of `peer` on the io thread.
  std::future<quil_base::Result<StreamGuard>> connect_async(const StreamStack& peer, uint16_t port, Bytes question = {}) {
    return stack->spawn(streams->connect(port, std::move(question), peer->params()));
  }

  StackHandle stack;
  std::shared_ptr<NoSnSeam> sn;
  std::shared_ptr<qs::BasicStreamHost> host;
  std::shared_ptr<StreamManager> streams;
};

// The active TCP tunnel `from` dialled to `to`, and the one `to` accepted for it.
struct TcpLink {
  std::shared_ptr<qt::TcpTunnel> dialled;
  std::shared_ptr<qt::TcpTunnel> accepted;
  TunnelGuard from_container;
  std::optional<TunnelGuard> to_container;
};

inline std::shared_ptr<qt::TcpTunnel> active_tcp_of(const TunnelGuard& c) {
  for (auto& t : c->tunnels())
    if (auto tcp = qt::clone_as<qt::TcpTunnel>(t); tcp && tcp->state_kind() == qt::TcpTunnelStateKind::Active)
      return tcp;
  return nullptr;
}

// `from` dials `to`'s TCP listener and waits until both containers are Active over it.
// The dialled tunnel has `to`'s port; the accepted one has remote port 0.
inline std::optional<TcpLink> connect_tcp(StreamStack& from, StreamStack& to) {
  TcpLink link{nullptr, nullptr, from->container_for(*to), std::nullopt};
  auto created = link.from_container->create_tunnel_as<qt::TcpTunnel>(from->tcp_pair_to(*to), ProxyType::none());
  if (!created) {
    ADD_FAILURE() << created.error().to_string();
    return std::nullopt;
  }
  link.dialled = created->first;
  if (!link.dialled->connect()) return std::nullopt;
  if (!eventually([&] { return link.dialled->state_kind() == qt::TcpTunnelStateKind::Active; }, kEventLimit) ||
      !eventually([&] { return link.from_container->state().is_active(); }, kEventLimit)) {
    ADD_FAILURE() << "dialled tunnel not active";
    return std::nullopt;
  }
  if (!eventually([&] {
        link.to_container = to->manager->container_of(from->id());
        return link.to_container && (link.accepted = active_tcp_of(*link.to_container)) &&
               (*link.to_container)->state().is_active();
      }, kEventLimit)) {
    ADD_FAILURE() << "accepted tunnel not active";
    return std::nullopt;
  }
  return link;
}

// The active UDP tunnel `from` brought up to `to` (its first box resent until answered),
// once both containers are Active over it.
inline std::optional<UdpLink> connect_udp(StreamStack& from, StreamStack& to) { return bring_up_udp(*from, *to); }

// The next stream of `listener`'s backlog, awaited on `stack`'s io thread.
inline std::optional<qs::PreAcceptedStream> next_incoming(StreamStack& stack, const StreamListenerGuard& listener,
                                                          std::chrono::milliseconds limit = 30000ms) {
  auto r = stack.await(listener->next_pre_accepted(), limit);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Confirms an accepted stream with `answer`, on its stack's io thread; the result of
// the wait for establishment.
inline quil_base::Result<void> confirm(StreamStack& stack, const StreamGuard& guard, Bytes answer,
                                       std::chrono::milliseconds limit = 30000ms) {
  auto r = stack.await(guard.stream()->confirm(std::move(answer)), limit);
  if (!r) return quil_base::err(quil_base::ErrorCode::Timeout, "confirm did not finish");
  return *r;
}

// `n` pseudo-random bytes of `seed`, the last partial word included.
inline Bytes random_bytes(size_t n, uint64_t seed) {
  Bytes b(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return b;
}

// The SHA-256 of `b` (hex) as sha256sum computes it over a temporary file.
inline std::string sha256sum(const Bytes& b) {
  char path[] = "/tmp/stream_sha_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  FILE* f = fdopen(fd, "wb");
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
  std::string out;
  if (FILE* p = popen((std::string("sha256sum ") + path).c_str(), "r")) {
    char line[256];
    if (fgets(line, sizeof line, p)) out = std::string(line).substr(0, 64);
    pclose(p);
  }
  std::remove(path);
  return out;
}

// Writes all of `data` to `g`: "ok", or what went wrong. The coroutine shares the
// bytes, so a wait the test abandons leaves nothing dangling.
inline asio::awaitable<std::string> send_all(StreamGuard g, std::shared_ptr<const Bytes> data) {
  auto op = g.write_all(std::span<const uint8_t>(*data));
  auto r = co_await std::move(op);
  if (!r) co_return "write: " + qs::to_string(r.error());
  co_return "ok";
}

// Reads `n` bytes and gives their SHA-256 (hex), or what went wrong.
inline asio::awaitable<std::string> receive_hash(StreamGuard g, size_t n) {
  quil_base::crypto::Sha256Hasher hasher;
  Bytes buf(size_t(256) << 10);
  size_t got = 0;
  while (got < n) {
    auto op = g.read_some(std::span<uint8_t>(buf.data(), std::min(buf.size(), n - got)));
    auto r = co_await std::move(op);
    if (!r) co_return "read: " + qs::to_string(r.error());
    if (*r == 0) co_return "eof after " + std::to_string(got);
    hasher.update(std::span<const uint8_t>(buf.data(), *r));
    got += *r;
  }
  co_return hasher.finish().to_string();
}

// The first read of `g` (at most 64 bytes): the answer that came with establishment,
// or the read's error as text. The coroutine owns its buffer.
inline asio::awaitable<Bytes> read_answer(StreamGuard g) {
  Bytes buf(64);
  auto op = g.read_some(std::span<uint8_t>(buf));
  auto r = co_await std::move(op);
  if (!r) co_return bytes("read: " + qs::to_string(r.error()));
  buf.resize(*r);
  co_return buf;
}

// The connecting end once `connecting` finished: its guard, after its first read gave
// `answer` (the reply the other end confirmed with); nullopt, with the test failed, when
// the connect failed or the answer differs.
inline std::optional<StreamGuard> connected_with_answer(StreamStack& from,
                                                        std::future<quil_base::Result<StreamGuard>>& connecting,
                                                        std::string_view answer) {
  auto guard = connecting.get();
  if (!guard) {
    ADD_FAILURE() << guard.error().to_string();
    return std::nullopt;
  }
  auto first = from.await(read_answer(*guard), 30000ms);
  if (!first) {
    ADD_FAILURE() << "no answer to read";
    return std::nullopt;
  }
  EXPECT_EQ(*first, bytes(answer));
  if (*first != bytes(answer)) return std::nullopt;
  return std::move(*guard);
}

// The two ends of an established stream.
struct Established {
  StreamGuard connector;
  StreamGuard acceptor;
};

// The package stream that carries `g`, or null when its provider is another kind.
inline std::shared_ptr<qs::package::PackageStream> package_of(const StreamGuard& g) {
  return std::dynamic_pointer_cast<qs::package::PackageStream>(g.stream()->provider());
}

// What a package stream's writer and its peer's reader show, for a stall's message.
inline std::string progress(const qs::package::PackageStream& from, const qs::package::PackageStream& to) {
  const auto& w = from.writer();
  return "confirmed:" + std::to_string(w.confirmed()) + " on_air:" + std::to_string(w.on_air()) +
         " cwnd:" + std::to_string(w.cwnd()) + " pending:" + std::to_string(w.pending()) +
         " srtt_us:" + std::to_string(w.srtt().count()) + " rto_us:" + std::to_string(w.rto().count()) +
         " peer_end:" + std::to_string(to.reader()->contiguous_end()) +
         " peer_readable:" + std::to_string(to.reader()->readable());
}

}  // namespace stream_test
