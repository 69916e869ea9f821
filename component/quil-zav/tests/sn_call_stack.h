#pragma once
// Fixtures of the SN call tests: a small stack (identity, key store, device cache, net
// listener on 127.0.0.1, SN cache, call manager, an executor on two threads) that
// routes SnCallResp to its call manager and records what SNs forward to it; and a super
// node on loopback, over UDP and TCP, whose answers the tests choose.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "quil_testing/eventually.h"
#include "iface_support.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/call/tcp.h"
#include "quil_zav/sn/client/call/udp.h"
#include "sn_called.h"

namespace sn_call_test {

inline constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

using iface_test::FakeHost;
using quil_zav::sn::client::SnClientHost;
using quil_zav::protocol::Result;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnCalled;
using iface_test::Identity;
using iface_test::Keystore;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;
using quil_zav::sn::client::SnCache;
using quil_zav::sn::client::SnCallConfig;
using quil_zav::sn::client::SnCalledHandoff;
using quil_zav::sn::client::SnPingConfig;
using quil_zav::sn::client::call::CallManager;
using quil_zav::sn::client::call::CallSession;
using quil_zav::interface::NetListener;
using quil_zav::interface::UdpInterface;

// Signs the device's body with its own key, as a device publishes itself.
void sign_body(Device& d, const quil_base::crypto::PrivateKey& key);

// An identity whose device lists `endpoints` and is signed.
Identity signed_identity(std::string_view label, const quil_base::crypto::PrivateKey& key,
                         std::vector<Endpoint> endpoints = {});

// Runs an awaitable on `ex` and waits (bounded, real time) for its result.
template <class T>
std::optional<T> run_on(asio::any_io_executor ex, asio::awaitable<T> op,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  auto f = asio::co_spawn(ex, std::move(op), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}
template <class T>
std::future<T> spawn(asio::any_io_executor ex, asio::awaitable<T> op) {
  return asio::co_spawn(ex, std::move(op), asio::use_future);
}
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  return f.wait_for(limit) == std::future_status::ready;
}

using quil_testing::eventually;

class CallStack : public quil_zav::interface::InterfaceHost,
                  public SnClientHost,
                  public std::enable_shared_from_this<CallStack> {
 public:
  struct Called {
    quil_zav::protocol::SnCalled called;
    Result<PackageBox> opened;
  };

  explicit CallStack(Identity me);
  ~CallStack() override;

  // Runs what was queued on the stack's two io threads before this call, then what that
  // queued in turn, `rounds` deep: each round holds both threads at once, which they
  // reach only after the handlers they had taken.
  void drain(int rounds = 4);

  // Binds the listener and makes the call manager.
  static std::shared_ptr<CallStack> open(Identity me,
                                         std::vector<std::string> locals = {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"},
                                         std::optional<uint32_t> seed = std::nullopt);

  // The UDP endpoint at which the stack receives.
  Endpoint udp_reach() const;

  // ---- InterfaceHost ----
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<UdpInterface> iface,
                                             const Endpoint& from) override;
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t>, const quil_zav::history::FoundKey&,
                                          std::shared_ptr<UdpInterface>, const Endpoint&) override;
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface>,
                                             PackageBox) override;
  std::chrono::milliseconds first_box_timeout() const override;

  // ---- both ----
  Keystore keystore() const override { return me_.keystore; }
  DeviceId local_device_id() const override { return me_.id; }
  asio::any_io_executor executor() const override;

  // ---- SnClientHost ----
  Device local_device() const override { return me_.device; }
  quil_base::crypto::Signer signer() const override;
  std::shared_ptr<NetListener> net_listener() const override;
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override;
  const SnPingConfig& sn_ping_config() const override;
  const SnCallConfig& sn_call_config() const override;
  SnCalledHandoff called_handoff() const override { return {}; }

  const Identity& me() const { return me_; }
  // Pings `sn` at `at` with this stack's Device, as an online device does.
  void ping(const Device& sn_device, const Endpoint& at);
  const std::shared_ptr<CallManager>& calls() const { return calls_; }
  // Routes the SN's answers to `s` (a session made without the call manager) instead of
  // the call manager; none: back to the manager.
  void route_answers_to(std::shared_ptr<CallSession> s);
  std::shared_ptr<CallSession> direct_session();
  const std::shared_ptr<SnCache>& cache() const { return cache_; }
  size_t called_count();

  SnPingConfig ping_config;
  SnCallConfig call_config;
  std::vector<DeviceId> pn_list;
  std::atomic<int> resp_count{0};
  std::mutex mu;
  std::vector<Called> called;

 private:
  Identity me_;
  mutable asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> runners_;
  std::shared_ptr<quil_zav::finder::DeviceCache> devices_;
  std::shared_ptr<SnCache> cache_;
  std::shared_ptr<NetListener> net_;
  std::shared_ptr<CallManager> calls_;
  std::shared_ptr<CallSession> direct_;
};

// A super node over UDP and TCP. It learns a device's endpoint and Device from its
// SnPing and answers a call with the callee's Device when it knows the callee (relaying
// an SnCalled to it), else with result 1. `answer` changes what a call gets back.
class CallSn : public FakeHost {
 public:
  enum class Answer {
    Device,        // the callee's Device (or result 1 when unknown)
    Silent,        // nothing
    Error,         // result 7, no Device
    Forged,        // the Device of another device than the callee
    Unsigned,      // the callee's Device with its body signature stripped
    RawData,       // TCP: a raw-data frame
    ExchangeOnly,  // TCP: an answer box of only an Exchange
    WrongKind,     // TCP: an SnPingResp
  };

  explicit CallSn(const Identity& me) : FakeHost(me), me_(me) {}
  // `with_v6`: a second UDP interface on [::1] (the machine must have ::1).
  // The pointer handed back is the owners' own: when its last copy goes, the SN closes
  // (below) on the thread that dropped it. A receive pass holds the SN only while it
  // runs, through a reference of its own, so without that split the last reference
  // could go on the SN's thread, under load often, and leave that thread running.
  static std::shared_ptr<CallSn> start(const Identity& me, bool with_v6 = false);
  // Stops the UDP interfaces (a receive pass in progress ends first), closes the
  // listener and every connection, waits until the SN's tasks ended, then stops its
  // executor and joins its thread. Later calls do nothing.
  void close_sn();
  ~CallSn() override;

  Endpoint udp_reach() const;
  // The [::1] UDP endpoint (started with_v6 only).
  Endpoint udp6_reach() const;
  Endpoint tcp_reach() const;
  // The SN's Device as callers cache it: its UDP and TCP endpoints, signed.
  Device device(bool with_tcp = true) const;

  bool knows(const DeviceId& id);
  // A device pings: the SN learns where it is.
  void learn(const Identity& who, const Endpoint& at);

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<UdpInterface> via,
                                             const Endpoint& from) override;

  std::atomic<Answer> answer{Answer::Device};
  // 4 or 6: UDP calls are answered only when they came over that IP version.
  std::atomic<int> answer_version{0};
  // The UDP calls received: at which of the SN's interfaces, from where (under mu).
  struct UdpCallSeen {
    Endpoint at;
    Endpoint from;
  };
  std::vector<UdpCallSeen> udp_calls;
  std::atomic<int> calls_seen{0};
  std::atomic<int> tcp_accepted{0};
  // Delay before a TCP answer (real time).
  std::atomic<int> tcp_delay_ms{0};

 private:
  static std::string label_of(const Identity& me);

  std::optional<Device> seen_device(const DeviceId& id);

  std::optional<DynamicPackage> answer_for(const SnCall& call, std::optional<std::pair<Endpoint, SnCalled>>* relay);

  static asio::awaitable<void> accept_loop(CallSn* sn);

  static asio::awaitable<void> serve(CallSn* sn, std::shared_ptr<asio::ip::tcp::socket> sock);

  static asio::awaitable<void> serve_one(CallSn* sn, std::shared_ptr<asio::ip::tcp::socket> sock);

 public:
  std::vector<PackageBox> tcp_boxes_seen;

 private:
  Identity me_;
  std::map<DeviceId, std::pair<Endpoint, Device>> seen_;
  std::shared_ptr<UdpInterface> udp_;
  std::shared_ptr<UdpInterface> udp6_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> conns_;
  // The accept loop and the connections' tasks still running; closing waits for none.
  struct LiveTasks {
    std::mutex mu;
    std::condition_variable none_left;
    int n = 0;
    void add() {
      std::lock_guard l(mu);
      ++n;
    }
    void done() {
      {
        std::lock_guard l(mu);
        --n;
      }
      none_left.notify_all();
    }
    bool wait_none_until(std::chrono::steady_clock::time_point end) {
      std::unique_lock l(mu);
      return none_left.wait_until(l, end, [&] { return n <= 0; });
    }
  };
  LiveTasks live_;
  std::once_flag sn_closed_;
};

}  // namespace sn_call_test
