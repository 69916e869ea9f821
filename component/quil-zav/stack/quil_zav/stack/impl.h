#pragma once
// The inside of `ZavStack`, shared by stack.cpp, dispatch.cpp and ndn.cpp (not for use
// outside stack/).
//
// `StackHost` is the host object every component below the stack holds weakly: the
// interfaces (InterfaceHost), the tunnel layer (TunnelHost), the SN client
// (SnClientHost). Its identity parts never change after open; the component handles are
// installed once (open, step 17/18) and taken out again by close, so a component that
// upgrades the host after close finds empty seams and fails cleanly.
//
// Locks: `Impl::close_mu` is held for the whole of a close and is taken first; under it
// the stop signal's lock and the host's lock are taken in turn, each alone and briefly,
// and then the components are stopped with neither of those held. The host's and the
// stop signal's locks are leaves: held to copy or swap a handle or a waiter list, never
// across a send or a call into a component.
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "quil_zav/datagram/manager.h"
#include "quil_zav/debug/ping.h"
#include "quil_zav/interface/exchange_record.h"
#include "quil_zav/interface/opening_record.h"
#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/stack.h"
#include "quil_zav/pn/client/manager.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::stack {

using quil_base::base::Endpoint;

// An io_context whose pending handlers (suspended tasks included) can be destroyed
// before the context itself: close does it after the threads are joined, so every task
// frame releases what it holds while the components still exist.
class StackIoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroy_pending() { shutdown(); }
};

// The component handles, all installed together.
struct StackComponents {
  std::shared_ptr<datagram::DatagramManager> datagram_manager;
  std::shared_ptr<pn::client::ProxyManager> proxy_manager;
  std::shared_ptr<debug::DebugPing> debug_ping;
  std::shared_ptr<debug::DebugStub> debug_console;
  std::shared_ptr<sn::client::SnClientManager> sn_client;
  std::shared_ptr<tunnel::TunnelManager> tunnel_manager;
  std::shared_ptr<stream::BasicStreamHost> stream_host;
  std::shared_ptr<stream::StreamManager> stream_manager;
  std::shared_ptr<tunnel::BuilderSeam> builders;
  std::shared_ptr<ndn::NdnStack> ndn;
};

class StackHost final : public interface::InterfaceHost,
                        public tunnel::TunnelHost,
                        public sn::client::SnClientHost,
                        public std::enable_shared_from_this<StackHost> {
 public:
  struct Identity {
    std::shared_ptr<const StackConfig> config;
    asio::any_io_executor executor;
    DeviceId local_id;
    Device local_device;
    history::Keystore keystore;
    std::shared_ptr<finder::DeviceCache> device_cache;
    std::shared_ptr<interface::NetListener> net_listener;
  };
  StackHost(std::weak_ptr<ZavStack> stack, Identity id)
      : stack_(std::move(stack)),
        id_(std::move(id)),
        exchange_record_(std::make_shared<interface::ExchangeRecord>(interface::ExchangeRecord::Config{
            id_.config->interface.exchange_window, id_.config->interface.exchange_record_cap})),
        opening_record_(std::make_shared<interface::OpeningRecord>()) {}

  // Installs / takes out the components (close takes them out).
  void install(StackComponents c);
  StackComponents take();
  StackComponents components() const;
  // One component alone: a copy of the whole record takes and drops a reference to each
  // of its components, which every received box would pay for.
  template <class T>
  std::shared_ptr<T> component(std::shared_ptr<T> StackComponents::*which) const {
    std::shared_lock l(mu_);
    return c_.*which;
  }
  std::shared_ptr<ZavStack> stack() const { return stack_.lock(); }

  const StackConfig& config() const { return *id_.config; }

  // ---- shared by the host interfaces ----
  asio::any_io_executor executor() const override { return id_.executor; }
  history::Keystore keystore() const override { return id_.keystore; }
  DeviceId local_device_id() const override { return id_.local_id; }
  Device local_device() const override { return id_.local_device; }
  std::shared_ptr<finder::DeviceCache> device_cache() const override { return id_.device_cache; }
  std::shared_ptr<interface::NetListener> net_listener() const override { return id_.net_listener; }

  // ---- InterfaceHost ----
  Result<void> on_udp_package_box(protocol::PackageBox box, std::shared_ptr<interface::UdpInterface> iface,
                                  const Endpoint& from) override;
  Result<void> on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                               std::shared_ptr<interface::UdpInterface> iface, const Endpoint& from) override;
  Result<void> on_tcp_package_box(std::shared_ptr<interface::AcceptInterface> iface,
                                  protocol::PackageBox first) override;
  std::chrono::milliseconds first_box_timeout() const override { return config().tunnel.tcp_confirm_timeout; }
  std::shared_ptr<interface::ExchangeRecord> exchange_record() const override { return exchange_record_; }
  std::shared_ptr<interface::OpeningRecord> opening_record() const override { return opening_record_; }

  // ---- TunnelHost ----
  const tunnel::TunnelConfig& tunnel_config() const override { return config().tunnel; }
  const tunnel::DatagramConfig& datagram_config() const override { return config().datagram; }
  std::shared_ptr<tunnel::TunnelManager> tunnel_manager() const override;
  std::shared_ptr<tunnel::StreamSeam> streams() const override;
  std::shared_ptr<tunnel::BuilderSeam> builders() const override;
  std::shared_ptr<tunnel::DatagramSink> datagrams() const override;
  std::shared_ptr<tunnel::ChannelSink> channels() const override;
  std::vector<DeviceId> active_pn_list() const override;
  std::shared_ptr<tunnel::ReverseConnectCaller> sn_call_manager() const override;
  // The SN client's call manager; nullptr without SN client.
  std::shared_ptr<sn::client::call::CallManager> call_manager() const;

  // ---- SnClientHost ----
  quil_base::crypto::Signer signer() const override { return id_.keystore.signer(); }
  const sn::client::SnPingConfig& sn_ping_config() const override { return config().sn_ping; }
  const sn::client::SnCallConfig& sn_call_config() const override { return config().sn_call; }
  sn::client::SnCalledHandoff called_handoff() const override;

 private:
  std::weak_ptr<ZavStack> stack_;
  const Identity id_;
  // Exchanges seen on any of the stack's UDP interfaces.
  const std::shared_ptr<interface::ExchangeRecord> exchange_record_;
  // What peers opened on the stack's TCP listeners under keys they already share.
  const std::shared_ptr<interface::OpeningRecord> opening_record_;
  mutable std::shared_mutex mu_;
  StackComponents c_;
};

// The SN and PN clients as the builders and the stream host see them.
class StackSnSeam final : public tunnel::builder::BuilderSnSeam {
 public:
  explicit StackSnSeam(std::weak_ptr<StackHost> host) : host_(std::move(host)) {}
  std::shared_ptr<sn::client::call::CallManager> call_manager() const override;
  std::shared_ptr<sn::client::SnCache> sn_cache() const override;
  Device local_device() const override;
  std::vector<DeviceId> active_pn_list() const override;
  std::vector<DeviceId> passive_pn_list() const override;

 private:
  std::weak_ptr<StackHost> host_;
};

// The stop signal every stack task waits on beside its timer. `stop` wakes every task
// waiting on it at once; a wait that ends otherwise (its timer won) leaves the signal.
class StopSignal {
 public:
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Sets the flag and wakes every waiter. Idempotent.
  void stop();
  // A waiter that fires on stop, registered under `id` until `leave(id)`; nothing when
  // the signal is stopped already.
  std::optional<types::Waiter> join(uint64_t& id);
  void leave(uint64_t id);

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, types::WaiterSignal> waiters_;
};

struct ZavStack::Impl {
  std::shared_ptr<const StackConfig> config;
  DeviceId local_id;
  Device local_device;
  history::Keystore keystore;
  std::shared_ptr<finder::DeviceCache> device_cache;
  std::shared_ptr<interface::NetListener> net_listener;

  std::unique_ptr<StackIoContext> io = std::make_unique<StackIoContext>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::atomic<StackState> state{StackState::Open};
  std::mutex close_mu;

  // Empty once closed.
  std::shared_ptr<StackHost> host;
  // Kept after close: its id counter is the stack's sequence generator.
  std::shared_ptr<stream::BasicStreamHost> stream_host;
  std::string display;

  Impl(history::Keystore ks, DeviceId id) : local_id(id), keystore(std::move(ks)) {}
};

// Builds the named-data part over the stack's host (ndn.cpp): the given store, else
// the debug entry's store, else a new empty memory store; the given handler, else the
// default one.
Result<std::shared_ptr<ndn::NdnStack>> build_ndn(const std::shared_ptr<StackHost>& host,
                                                 std::shared_ptr<datagram::DatagramManager> datagrams,
                                                 std::shared_ptr<ndn::chunk::ChunkReader> store,
                                                 std::shared_ptr<ndn::NdnEventHandler> handler);
// The NDN part's statistic texts: channel manager, then chunk manager.
std::string ndn_statistic(const std::shared_ptr<ndn::NdnStack>& ndn);

}  // namespace quil_zav::stack
