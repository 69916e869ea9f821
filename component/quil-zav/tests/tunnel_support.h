#pragma once
// The test stack of the tunnel layer: an in-process stack on loopback with its own
// identity (key pair, signed device naming its bound endpoints), key store, device cache,
// net listener on port 0, tunnel manager, datagram manager and an io_context on one
// thread. It is the interfaces' host (boxes, raw data and accepted connections go to the
// tunnel manager, SN boxes to `on_sn_box`) and the tunnel layer's host; the later
// layers are recorders that tests read or replace.
//
// Open two or three per test: TestStack::open("a"), TestStack::open("b").
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quil_testing/eventually.h"
#include "iface_support.h"
#include "quil_base/base/clock.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

namespace tunnel_test {

using quil_zav::protocol::SessionKey;
using iface_test::FakeHost;
using iface_test::Identity;
using quil_zav::TempSeq;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PackageCommand;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using zav_test::Bytes;
namespace qt = quil_zav::tunnel;
using qt::BuilderKind;
using qt::BuilderSlot;
using qt::DynamicTunnel;
using qt::EndpointPair;
using qt::ProxyType;
using qt::TunnelConfig;
using qt::TunnelContainer;
using qt::TunnelGuard;
using qt::TunnelManager;
using qt::TunnelState;
using Result = quil_base::Result<void>;

using quil_testing::eventually;

// How many boxes `peer` has received once a marker box that `from` sends it now (to
// `to`, under `key`, which `peer` knows) has arrived; the marker is taken out of the list
// again. Loopback keeps one socket's datagrams in order, so everything `from` sent
// before the call is there too: the tests that check nothing was sent use it.
size_t boxes_after_marker(FakeHost& peer, quil_zav::interface::UdpInterface& from, const Endpoint& to,
                          const DeviceId& peer_id, const SessionKey& key);

// ---- the manual clock ----

// Moves `clock` by `d` once a task waits with its deadline exactly `d` ahead (the task
// that must take that deadline has reached its wait), then waits until every wait that
// fell due has woken and run on. False on a hang.
bool advance_when_due(quil_base::base::ManualClock& clock, std::chrono::nanoseconds d);

// One pass of a TCP tunnel's keep-alive loop, whose passes lie `interval` apart on the
// manual clock (no other task may wait with that period): waits until the loop has taken
// the next pass's deadline, moves the clock there, and waits until the pass has run (the
// loop took the following deadline, or ended). False on a hang.
template <class Tunnel>
bool ping_pass(quil_base::base::ManualClock& clock, const Tunnel& t, std::chrono::milliseconds interval) {
  if (!advance_when_due(clock, interval)) return false;
  return eventually([&] { return !t.ping_loop_running() || clock.pending_at(interval) >= 1; });
}

// How long (project time) the tunnel has not heard from its far end (`last_active` is
// monotonic time, in microseconds).
template <class Tunnel>
std::chrono::microseconds silent_for(const Tunnel& t) {
  const uint64_t now = quil_base::async::mono_now_us();
  const uint64_t last = t.last_active();
  return std::chrono::microseconds(last <= now ? now - last : 0);
}

// `passes` passes of a kept TCP tunnel's keep-alive over a link that carries: after each
// pass the clock moves on only once the tunnel has heard from its far end within an
// interval (the ping the pass sent, if it sent one, was answered), so the pings never
// fall behind the clock however slow the real link is.
template <class Tunnel>
void ping_passes_answered(quil_base::base::ManualClock& clock, const Tunnel& t, std::chrono::milliseconds interval,
                          int passes) {
  for (int i = 0; i < passes; ++i) {
    ASSERT_TRUE(ping_pass(clock, t, interval)) << "pass " << i;
    ASSERT_TRUE(eventually([&] { return silent_for(t) <= interval; })) << "pass " << i << ": the ping was not answered";
    ASSERT_TRUE(t.ping_loop_running()) << "pass " << i << ": died";
  }
}

// After the link went silent: passes until the tunnel's keep-alive ends it (at most
// `max_passes`). `elapsed` is the project time that took; `expected` the time of the
// first pass whose silence, counted from the tunnel's last answer, passes `timeout`.
struct PingDeath {
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds expected{0};
  bool died = false;
};
template <class Tunnel>
PingDeath ping_passes_until_dead(quil_base::base::ManualClock& clock, const Tunnel& t,
                                 std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                                 int max_passes) {
  PingDeath d;
  const auto silent_before = silent_for(t);
  d.expected = interval;
  while (silent_before + d.expected <= timeout) d.expected += interval;
  for (int i = 0; i < max_passes && t.ping_loop_running(); ++i) {
    if (!ping_pass(clock, t, interval)) {
      ADD_FAILURE() << "the keep-alive hung at pass " << i;
      return d;
    }
    d.elapsed += interval;
  }
  d.died = !t.ping_loop_running();
  return d;
}

// `d` with its body signed by `key` (its desc key), so its body counts.
Device sign_device_body(Device d, const quil_base::crypto::PrivateKey& key);
// The same device (same id) presenting another body update time, signed again.
Device with_update_time(Device d, const quil_base::crypto::PrivateKey& key, uint64_t t);

// A remote that never talks: its own key and a device whose body is signed, so its
// update time counts.
struct SilentPeer {
  Identity id;
  SharedDevice shared;
  static SilentPeer make(std::string_view label, uint64_t update_time = 100);
};

// ---- recorders of the later layers ----

// A builder that records what the container hands it; its state is set by the test.
class FakeBuilder : public qt::builder::TunnelBuilder, public qt::builder::SnCalledHandler {
 public:
  FakeBuilder(BuilderKind kind, TempSeq seq) : kind_(kind), seq_(seq) {}
  TempSeq sequence() const override { return seq_; }
  qt::builder::TunnelBuilderState state() const override;
  asio::awaitable<quil_base::Result<void>> wait_establish() override;
  std::string to_string() const override;
  quil_base::Result<void> on_ack_proxy(const AckProxy& ack, const DeviceId& proxy) override;
  quil_base::Result<void> on_sn_called(const SnCalled& called) override;
  void set_state(qt::builder::TunnelBuilderState s) { state_ = s; }
  BuilderKind kind() const { return kind_; }

  std::atomic<int> builds{0};
  mutable std::mutex mu;
  std::vector<std::pair<AckProxy, DeviceId>> ack_proxies;
  std::vector<SnCalled> sn_calls;

 private:
  BuilderKind kind_;
  TempSeq seq_;
  std::atomic<qt::builder::TunnelBuilderState> state_{qt::builder::TunnelBuilderState::Connecting};
};

asio::awaitable<void> fake_build(std::shared_ptr<FakeBuilder> b);
// A slot of a fake builder whose build procedure only counts.
BuilderSlot fake_slot(const std::shared_ptr<FakeBuilder>& b);

// Records the builders the containers create; each is a FakeBuilder.
class BuilderRecorder : public qt::BuilderSeam {
 public:
  struct Accept {
    std::shared_ptr<FakeBuilder> builder;
    TempSeq sequence;
    PackageBox caller;
    std::vector<DeviceId> active_pn_list;
  };
  BuilderSlot connect_tunnel(const std::shared_ptr<TunnelContainer>&, qt::builder::BuildTunnelParams params) override;
  BuilderSlot accept_tunnel(const std::shared_ptr<TunnelContainer>&, TempSeq sequence, PackageBox caller,
                            std::vector<DeviceId> active_pn_list) override;
  size_t connect_count() const;
  size_t accept_count() const;

  mutable std::mutex mu;
  std::vector<std::pair<std::shared_ptr<FakeBuilder>, qt::builder::BuildTunnelParams>> connects;
  std::vector<Accept> accepts;
};

// Records what goes to the stream manager; accept builders are offered per sequence.
class StreamRecorder : public qt::StreamSeam {
 public:
  Result on_session_data(const std::shared_ptr<TunnelContainer>&, const SessionData& pkg,
                         const DynamicTunnel& via) override;
  Result on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&, const TcpSynConnection& pkg,
                               const DynamicTunnel&) override;
  Result on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&, const TcpSynConnection& pkg,
                               std::shared_ptr<quil_zav::interface::AcceptInterface>) override;
  Result on_tcp_ack_connection(const std::shared_ptr<TunnelContainer>&, const TcpAckConnection& pkg,
                               std::shared_ptr<quil_zav::interface::AcceptInterface>) override;
  std::optional<AcceptStream> accept_stream_builder(const DeviceId&, TempSeq sequence) override;
  // Offers an accepting stream of `sequence`; its builder is returned.
  std::shared_ptr<FakeBuilder> offer_accept(uint32_t sequence);
  size_t session_data_count() const;

  mutable std::mutex mu;
  bool fail = false;
  std::vector<std::pair<SessionData, DynamicTunnel>> session_data;
  std::vector<TempSeq> tcp_syn;
  std::vector<TempSeq> tcp_syn_with_interface;
  std::vector<TempSeq> tcp_ack_with_interface;
  std::map<uint32_t, std::shared_ptr<FakeBuilder>> accepting;
  std::vector<std::pair<std::shared_ptr<FakeBuilder>, SnCalled>> called;
};

class DatagramRecorder : public qt::DatagramSink {
 public:
  Result on_datagram(const Datagram& pkg, const DeviceId& remote, bool plaintext) override;
  struct Seen {
    Datagram pkg;
    DeviceId remote;
    bool plaintext;
  };
  size_t count() const;
  mutable std::mutex mu;
  std::vector<Seen> received;
};

class ChannelRecorder : public qt::ChannelSink {
 public:
  Result on_raw_data(std::span<const uint8_t> data, PackageCommand cmd, const std::shared_ptr<TunnelContainer>&,
                     const DynamicTunnel&) override;
  mutable std::mutex mu;
  std::vector<std::pair<PackageCommand, Bytes>> received;
};

// Hands received datagrams to the stack's real DatagramManager.
class DatagramManagerSink : public qt::DatagramSink {
 public:
  explicit DatagramManagerSink(std::shared_ptr<quil_zav::datagram::DatagramManager> m);
  Result on_datagram(const Datagram& pkg, const DeviceId& remote, bool plaintext) override;
  std::shared_ptr<quil_zav::datagram::DatagramManager> manager;
};

// ---- the stack ----

class TestStack;
// The owner of a test stack: when dropped it closes the stack (listeners, containers,
// io thread) from the owner's thread, so the stack never goes away on its own io thread.
class StackHandle {
 public:
  StackHandle() = default;
  explicit StackHandle(std::shared_ptr<TestStack> s);
  StackHandle(StackHandle&&) noexcept = default;
  StackHandle& operator=(StackHandle&& o) noexcept;
  StackHandle(const StackHandle&) = delete;
  StackHandle& operator=(const StackHandle&) = delete;
  ~StackHandle();
  TestStack* operator->() const { return s_.get(); }
  TestStack& operator*() const { return *s_; }
  TestStack* get() const { return s_.get(); }
  const std::shared_ptr<TestStack>& shared() const { return s_; }
  explicit operator bool() const { return bool(s_); }
  // Passes where a shared or weak handle of the stack or of one of its host interfaces
  // is asked for.
  template <class T>
  operator std::shared_ptr<T>() const;
  template <class T>
  operator std::weak_ptr<T>() const;

 private:
  std::shared_ptr<TestStack> s_;
};

class TestStack : public qt::TunnelHost,
                  public quil_zav::interface::InterfaceHost,
                  public quil_zav::datagram::DatagramHost,
                  public std::enable_shared_from_this<TestStack> {
 public:
  struct Options {
    // Bound on port 0; the device publishes them with the ports the system gave.
    std::vector<std::string> endpoints{"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"};
    TunnelConfig tunnel{};
    qt::DatagramConfig datagram{};
    quil_zav::interface::InterfaceConfig interface{};
    // Start the manager's recycle task.
    bool recycle = true;
    std::chrono::milliseconds first_box_timeout{5000};
    // Body update time of the device; 0: the node time at open.
    uint64_t update_time = 0;
    // The stack's own active proxy nodes.
    std::vector<DeviceId> active_pns{};
  };

  static StackHandle open(std::string_view label);
  static StackHandle open(std::string_view label, Options options);
  ~TestStack() override { close(); }

  // Stops listeners and the recycle task, releases every container, stops the io
  // thread. Idempotent; the destructor calls it.
  void close();

  // ---- identity ----
  const Identity& identity() const { return me_; }
  const DeviceId& id() const { return me_.id; }
  // The signed device naming the bound endpoints.
  const Device& device() const { return device_; }
  SharedDevice shared_device() const;
  // The bound endpoints (ports as the system gave them).
  const std::vector<Endpoint>& endpoints() const { return bound_; }
  std::optional<Endpoint> udp_endpoint() const;
  std::optional<Endpoint> tcp_endpoint() const;
  // The first UDP interface; its local() is what UDP pairs carry.
  std::shared_ptr<quil_zav::interface::UdpInterface> udp_interface() const;
  // The pair of a UDP tunnel from here to `peer`'s first UDP endpoint.
  EndpointPair udp_pair_to(const TestStack& peer) const;
  // The pair of an outgoing TCP tunnel to `peer`'s first TCP endpoint.
  EndpointPair tcp_pair_to(const TestStack& peer) const;
  // Build parameters that reach this stack.
  qt::builder::BuildTunnelParams params() const;
  // The container for `peer`, created (from its signed device) if needed.
  TunnelGuard container_for(const TestStack& peer);

  // Runs `f` on the io thread and returns its result.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }
  // Runs a coroutine on the io thread to completion (real time bounded by the caller).
  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future);
  }

  // ---- InterfaceHost ----
  Result on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                            const Endpoint& from) override;
  Result on_udp_raw_data(std::span<const uint8_t> data, const quil_zav::history::FoundKey& key,
                         std::shared_ptr<quil_zav::interface::UdpInterface> iface, const Endpoint& from) override;
  Result on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> iface, PackageBox first) override;
  quil_zav::history::Keystore keystore() const override;
  DeviceId local_device_id() const override { return me_.id; }
  asio::any_io_executor executor() const override;
  std::chrono::milliseconds first_box_timeout() const override;

  // ---- TunnelHost ----
  Device local_device() const override { return device_; }
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override;
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override;
  const TunnelConfig& tunnel_config() const override;
  const qt::DatagramConfig& datagram_config() const override;
  std::shared_ptr<TunnelManager> tunnel_manager() const override;
  std::shared_ptr<qt::StreamSeam> streams() const override;
  std::shared_ptr<qt::BuilderSeam> builders() const override;
  std::shared_ptr<qt::DatagramSink> datagrams() const override;
  std::shared_ptr<qt::ChannelSink> channels() const override;
  std::shared_ptr<quil_zav::tunnel::ReverseConnectCaller> sn_call_manager() const override;
  std::vector<DeviceId> active_pn_list() const override { return options_.active_pns; }

  // ---- DatagramHost ----
  asio::any_io_executor executor() override;
  DirectSend send_if_active(const DeviceId& remote, const Datagram& pkg, bool plaintext) override;
  asio::awaitable<std::optional<Device>> cached_device(DeviceId remote) override;
  Result build_send(const Device& remote, Datagram pkg, bool plaintext, bool create) override;

  // Replaces a seam (nullptr: the layer is absent).
  void set_streams(std::shared_ptr<qt::StreamSeam> s);
  void set_builders(std::shared_ptr<qt::BuilderSeam> s);
  void set_datagrams(std::shared_ptr<qt::DatagramSink> s);
  void set_channels(std::shared_ptr<qt::ChannelSink> s);
  // The SN call manager reverse connects go through (nullptr: none, the default).
  void set_sn_call_manager(std::shared_ptr<quil_zav::tunnel::ReverseConnectCaller> m);

  // Errors the manager returned for received traffic, newest last.
  std::vector<std::string> errors() const;

  // SN boxes (first package 32 to 37) go here when set.
  std::function<Result(PackageBox, std::shared_ptr<quil_zav::interface::UdpInterface>, const Endpoint&)> on_sn_box;
  // PN boxes (first package after the Exchange SynProxy or AckProxy) go here when set.
  std::function<Result(PackageBox, std::shared_ptr<quil_zav::interface::UdpInterface>, const Endpoint&)> on_pn_box;

  // UDP datagrams (boxes and raw data) the interfaces handed to this stack and that it
  // has handled: a test knows by it that what reached the stack has been dealt with.
  std::atomic<uint64_t> udp_handled{0};

  mutable asio::io_context io;
  std::shared_ptr<quil_zav::interface::NetListener> listener;
  std::shared_ptr<TunnelManager> manager;
  std::shared_ptr<quil_zav::datagram::DatagramManager> datagram_manager;
  // The default seams: recorders, and the real datagram manager.
  std::shared_ptr<StreamRecorder> stream_recorder = std::make_shared<StreamRecorder>();
  std::shared_ptr<BuilderRecorder> builder_recorder = std::make_shared<BuilderRecorder>();
  std::shared_ptr<ChannelRecorder> channel_recorder = std::make_shared<ChannelRecorder>();

 private:
  struct CountOnExit {
    std::atomic<uint64_t>& n;
    ~CountOnExit() { ++n; }
  };
  TestStack(std::string_view label, Options options);

  void start();

  std::optional<Endpoint> first_of(quil_base::base::EndpointProtocol p) const;
  void record_error(const quil_base::Error& e);

  Identity me_;
  Options options_;
  Device device_;
  std::vector<Endpoint> bound_;
  std::shared_ptr<quil_zav::finder::DeviceCache> cache_;
  mutable std::mutex seam_mu_;
  std::shared_ptr<qt::StreamSeam> stream_seam;
  std::shared_ptr<qt::BuilderSeam> builder_seam;
  std::shared_ptr<qt::DatagramSink> datagram_sink;
  std::shared_ptr<qt::ChannelSink> channel_sink;
  std::shared_ptr<quil_zav::tunnel::ReverseConnectCaller> sn_calls_;
  mutable std::mutex err_mu_;
  std::vector<std::string> errors_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::atomic<bool> closed_{false};
};

template <class T>
StackHandle::operator std::shared_ptr<T>() const {
  return s_;
}
template <class T>
StackHandle::operator std::weak_ptr<T>() const {
  return std::shared_ptr<T>(s_);
}

// The first box `from` sends to `to` under a fresh key: a signed Exchange while the key
// is new, then a SynTunnel carrying `from`'s signed device.
PackageBox first_box(const TestStack& from, const TestStack& to, uint32_t seq = 7);

// ---- a peer that does what the rules promise and no more ----
// The tunnel group of such an end: the documented timings (whatever our defaults become),
// a container that goes on its own recycle time, `recycle` after it was found unheld,
// whatever it carried since. (No UDP tunnel answers a ping while Connecting, at any end;
// the builders send one first box, with one Exchange, on every pair.) Tests run the
// other end against it as well as against one of ours: nothing of ours may need more.
TunnelConfig promised_only(std::chrono::milliseconds recycle = std::chrono::milliseconds(60000));
// The two kinds of peer a case runs against.
enum class PeerKind : uint8_t { Ours, PromisedOnly };
// "Ours", "PromisedOnly" (test names).
const char* peer_kind_name(PeerKind k);

}  // namespace tunnel_test
