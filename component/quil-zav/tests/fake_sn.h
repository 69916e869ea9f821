#pragma once
// A super node for tests, on a real UdpInterface: it answers pings with the endpoint it
// saw (or the endpoints and receipt a test sets) and turns a call into a called package
// for the callee (when the callee has pinged it), its payload relayed unchanged. Every
// ping and call it receives is recorded, whatever it answers. How it answers:
//   Normal        one answer box per request box
//   Silent        nothing (also `silent`)
//   Late          answers are held until `release_held`
//   Twice         every answer box goes out twice
//   Error         answers carry `error_result` and no endpoints
//   ForgedDevice  answers carry `forged_device` as the peer's / callee's device
//   ExchangeOnly  the answer box holds only an Exchange of a new key of the SN's
//   RawData       raw data under the session key instead of a box
//
// `SnTestStack`: a small stack for the SN client tests: own identity and key store, a
// NetListener on loopback, a device cache, an io_context on a thread and an
// `SnClientManager`; SN boxes go to the manager, the others are recorded.
#include <atomic>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <vector>

#include "quil_testing/eventually.h"
#include "iface_support.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/manager.h"
#include "sn_called.h"

namespace iface_test {
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SharedDevice;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SnCalledResp;
using quil_zav::protocol::SnPing;

class FakeSn : public FakeHost {
 public:
  enum class Answer : uint8_t { Normal, Silent, Late, Twice, Error, ForgedDevice, ExchangeOnly, RawData };

  struct SeenPing {
    SnPing ping;
    // The box led with an Exchange (a key new to the SN).
    bool with_exchange = false;
    std::optional<Exchange> exchange;
    DeviceId remote;
    Endpoint from;
  };
  struct SeenCall {
    SnCall call;
    bool with_exchange = false;
    DeviceId remote;
    Endpoint from;
    // The project time it arrived (on a manual clock that moves only once the process is
    // quiet, the time it was sent).
    std::chrono::steady_clock::time_point at{};
  };

  explicit FakeSn(const Identity& me) : FakeHost(me), me_(me) {}

  // Binds loopback and starts receiving; the interface is returned for reaching it.
  static std::shared_ptr<FakeSn> start(const Identity& me, const std::string& local = "L4udp127.0.0.1:0");
  ~FakeSn() override;
  Endpoint reach() const;
  // The SN's device as clients know it: its key, its UDP endpoint in the body, signed.
  Device device() const;

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                             const Endpoint& from) override;

  // Sends the answers held back in Late mode, waiting (bounded) until at least
  // `at_least` went out (an answer is held a moment after its request is recorded);
  // returns how many boxes went out.
  size_t release_held(size_t at_least);
  size_t release_held();
  size_t ping_count();
  std::vector<SeenPing> seen_pings();
  std::shared_ptr<quil_zav::interface::UdpInterface> iface() const;

  std::atomic<bool> silent{false};
  std::atomic<Answer> answer{Answer::Normal};
  // Set before traffic (read under mu).
  uint8_t error_result = uint8_t(quil_base::ErrorCode::NotFound.as_u16());
  std::optional<std::vector<Endpoint>> ping_endpoints;
  // The endpoints a ping of one device is answered with, in place of the above (an SN
  // that sees the device behind a mapping strangers cannot use).
  std::map<DeviceId, std::vector<Endpoint>> ping_endpoints_of;
  std::optional<quil_zav::protocol::SnServiceReceipt> receipt;
  std::optional<SharedDevice> forged_device;
  // Recorded under mu.
  std::vector<SeenPing> pings;
  std::vector<SeenCall> calls;
  std::vector<SnCalledResp> called_resps;

 private:
  // What the interface holds: the interface hands boxes that open a key to the
  // executor with a strong handle of its host, so the host it knows is this relay, never
  // the SN itself, which then always dies on the thread that drops it. Once detached
  // (the SN is going away) it forwards nothing.
  class Relay : public quil_zav::interface::InterfaceHost {
   public:
    Relay(FakeSn* sn, const Identity& me, asio::any_io_executor ex);
    void detach();
    quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> i,
                                               const Endpoint& from) override;
    quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t> d, const quil_zav::history::FoundKey& k,
                                            std::shared_ptr<quil_zav::interface::UdpInterface> i,
                                            const Endpoint& from) override;
    quil_base::Result<void> on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface> i,
                                               PackageBox first) override;
    Keystore keystore() const override { return keystore_; }
    DeviceId local_device_id() const override { return id_; }
    asio::any_io_executor executor() const override { return ex_; }
    std::chrono::milliseconds first_box_timeout() const override;

   private:
    std::mutex mu_;
    FakeSn* sn_;
    Keystore keystore_;
    DeviceId id_;
    asio::any_io_executor ex_;
  };

  Identity me_;
  std::shared_ptr<Relay> relay_;
  // Who pinged, at the endpoint the ping came from.
  std::vector<std::pair<DeviceId, Endpoint>> seen_;
  std::map<DeviceId, SharedDevice> callee_devices_;
  std::vector<std::pair<PackageBox, Endpoint>> held_;
  std::shared_ptr<quil_zav::interface::UdpInterface> iface_;
};

using quil_testing::eventually;

// A signed device of `id` with `endpoints` in its body.
Device signed_device(const Identity& id, std::vector<Endpoint> endpoints);

class SnTestStack : public quil_zav::interface::InterfaceHost,
                    public quil_zav::sn::client::SnClientHost,
                    public std::enable_shared_from_this<SnTestStack> {
 public:
  using SnPingConfig = quil_zav::sn::client::SnPingConfig;
  using SnCallConfig = quil_zav::sn::client::SnCallConfig;

  struct Called {
    SnCalled called;
    PackageBox received;
  };

  explicit SnTestStack(const Identity& me);

  // Binds `endpoints`, starts the io thread and the SN client manager.
  static std::shared_ptr<SnTestStack> open(const Identity& me,
                                           std::vector<std::string> endpoints = {"L4udp127.0.0.1:0"},
                                           SnPingConfig ping = {}, SnCallConfig call = {});
  ~SnTestStack() override { close(); }
  // Stops the manager and the listener, then the io thread.
  void close();

  // InterfaceHost
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> iface,
                                             const Endpoint& from) override;
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t>, const quil_zav::history::FoundKey&,
                                          std::shared_ptr<quil_zav::interface::UdpInterface>, const Endpoint&) override;
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<quil_zav::interface::AcceptInterface>,
                                             PackageBox) override;
  Keystore keystore() const override { return me_.keystore; }
  DeviceId local_device_id() const override { return me_.id; }
  asio::any_io_executor executor() const override;
  std::chrono::milliseconds first_box_timeout() const override;

  // SnClientHost
  Device local_device() const override { return device_; }
  quil_base::crypto::Signer signer() const override;
  std::shared_ptr<quil_zav::interface::NetListener> net_listener() const override;
  std::shared_ptr<quil_zav::finder::DeviceCache> device_cache() const override;
  const SnPingConfig& sn_ping_config() const override;
  const SnCallConfig& sn_call_config() const override;
  quil_zav::sn::client::SnCalledHandoff called_handoff() const override;

  const std::shared_ptr<quil_zav::sn::client::SnClientManager>& manager() const;
  const Identity& identity() const { return me_; }

  // Runs `f` on the io thread, then lets what it queued there (sends, wake-ups) run too.
  template <class F>
  void run_flushed(F f, int rounds = 8) {
    run([&]() -> asio::awaitable<void> {
      f();
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
    });
  }
  // Runs `f` (a coroutine factory) on the io thread and waits for its result.
  template <class F>
  auto run(F f) {
    return asio::co_spawn(io_, f(), asio::use_future).get();
  }

  mutable std::mutex mu;
  std::vector<quil_base::Result<void>> sn_results;
  std::vector<PackageBox> other_boxes;
  mutable std::vector<Called> called;
  std::atomic<size_t> raw_count{0};
  // When set, SN boxes go here instead of the manager (set before traffic).
  std::function<void(const PackageBox&, const std::shared_ptr<quil_zav::interface::UdpInterface>&, const Endpoint&)>
      sn_tap;
  // Replaces the key store's signer (a failing signer for tests).
  std::optional<quil_base::crypto::Signer> signer_;

 private:
  Identity me_;
  mutable asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::atomic<bool> closed_{false};
  SnPingConfig ping_config_;
  SnCallConfig call_config_;
  std::shared_ptr<quil_zav::interface::NetListener> listener_;
  Device device_;
  std::shared_ptr<quil_zav::finder::DeviceCache> devices_;
  std::shared_ptr<quil_zav::sn::client::SnClientManager> manager_;
};

}  // namespace iface_test
