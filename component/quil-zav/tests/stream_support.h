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
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/guard.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "tunnel_support.h"

namespace stream_test {

using namespace tunnel_test;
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

  // Runs `op` on the stack's io thread and waits for it (at most `limit` real time).
  template <class T>
  std::optional<T> await(asio::awaitable<T> op, std::chrono::milliseconds limit = 10000ms) {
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
  if (!eventually([&] { return link.dialled->state_kind() == qt::TcpTunnelStateKind::Active; }) ||
      !eventually([&] { return link.from_container->state().is_active(); })) {
    ADD_FAILURE() << "dialled tunnel not active";
    return std::nullopt;
  }
  if (!eventually([&] {
        link.to_container = to->manager->container_of(from->id());
        return link.to_container && (link.accepted = active_tcp_of(*link.to_container)) &&
               (*link.to_container)->state().is_active();
      })) {
    ADD_FAILURE() << "accepted tunnel not active";
    return std::nullopt;
  }
  return link;
}

// The active UDP tunnel `from` brought up to `to` (its first box resent until answered),
// once both containers are Active over it.
struct UdpLink {
  std::shared_ptr<qt::UdpTunnel> tunnel;
  TunnelGuard from_container;
  std::optional<TunnelGuard> to_container;
};
inline std::optional<UdpLink> connect_udp(StreamStack& from, StreamStack& to) {
  UdpLink link{nullptr, from->container_for(*to), std::nullopt};
  auto created = link.from_container->create_tunnel_as<qt::UdpTunnel>(from->udp_pair_to(*to), ProxyType::none());
  if (!created) {
    ADD_FAILURE() << created.error().to_string();
    return std::nullopt;
  }
  link.tunnel = created->first;
  auto first = first_box(*from, *to);
  if (!link.tunnel->send_box(first)) return std::nullopt;
  link.tunnel->activate(first, 200ms);
  if (!eventually([&] { return link.from_container->state().is_active(); }) ||
      !eventually([&] {
        link.to_container = to->manager->container_of(from->id());
        return link.to_container && (*link.to_container)->state().is_active();
      })) {
    ADD_FAILURE() << "udp tunnel not active";
    return std::nullopt;
  }
  return link;
}

// The next stream of `listener`'s backlog, awaited on `stack`'s io thread.
inline std::optional<qs::PreAcceptedStream> next_incoming(StreamStack& stack, const StreamListenerGuard& listener,
                                                          std::chrono::milliseconds limit = 10000ms) {
  auto r = stack.await(listener->next_pre_accepted(), limit);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Confirms an accepted stream with `answer`, on its stack's io thread; the result of
// the wait for establishment.
inline quil_base::Result<void> confirm(StreamStack& stack, const StreamGuard& guard, Bytes answer,
                                       std::chrono::milliseconds limit = 10000ms) {
  auto r = stack.await(guard.stream()->confirm(std::move(answer)), limit);
  if (!r) return quil_base::err(quil_base::ErrorCode::Timeout, "confirm did not finish");
  return *r;
}

}  // namespace stream_test
