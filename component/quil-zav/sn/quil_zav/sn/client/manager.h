#pragma once
// `SnClientManager`: the stack's entry into its SN client. It owns the SN cache, the
// ping client set and the call manager, routes the SN packages of received UDP boxes to
// them, and runs the one timer task that ticks the ping set and then the call manager:
// first tick at once, then `sn_ping.timer_interval` after each tick ended.
#include <atomic>
#include <memory>
#include <shared_mutex>

#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/ping/clients.h"
#include "quil_zav/tunnel/temp_seq.h"

namespace quil_zav::sn::client {

class SnClientManager : public std::enable_shared_from_this<SnClientManager> {
 public:
  // Called once by the stack's open, after its interfaces are bound; the ping set
  // starts with an empty SN list and is never started by the stack. A dead host here is
  // a programming error. The timer task holds the manager weakly and ends with it.
  static std::shared_ptr<SnClientManager> make(std::weak_ptr<SnClientHost> stack,
                                               std::shared_ptr<interface::NetListener> net_listener,
                                               Device local_device);
  ~SnClientManager();
  SnClientManager(const SnClientManager&) = delete;
  SnClientManager& operator=(const SnClientManager&) = delete;

  const std::shared_ptr<SnCache>& cache() const { return cache_; }
  // The current ping set (read lock, clone, release).
  std::shared_ptr<ping::PingClients> ping() const;
  const std::shared_ptr<call::CallManager>& call() const { return call_; }
  const std::shared_ptr<tunnel::TempSeqGenerator>& sequence() const { return sequence_; }
  // Replaces the ping set (the old one is stopped); tests start pinging through it.
  void reset_ping(std::shared_ptr<ping::PingClients> clients);

  // The SN packages of a received UDP box, in box order, a leading Exchange skipped.
  // Another kind stops with InvalidData "unkown package(<name>)"; what was handled
  // stays handled.
  Result<void> on_udp_package_box(const protocol::PackageBox& box, const std::shared_ptr<interface::UdpInterface>& iface,
                                  const Endpoint& from);

  // One timer pass: the ping set first, then the call manager (monotonic microseconds).
  void on_time_escape(uint64_t now);
  // Ends the timer task after its current pass and stops the ping set.
  void stop();
  // Timer passes so far.
  uint64_t ticks() const { return ticks_.load(); }

 private:
  SnClientManager(std::weak_ptr<SnClientHost> stack, std::shared_ptr<SnCache> cache,
                  std::shared_ptr<tunnel::TempSeqGenerator> sequence, std::shared_ptr<ping::PingClients> ping,
                  std::shared_ptr<call::CallManager> call, std::chrono::nanoseconds interval);
  void start_timer();

  std::weak_ptr<SnClientHost> stack_;
  std::shared_ptr<SnCache> cache_;
  std::shared_ptr<tunnel::TempSeqGenerator> sequence_;
  mutable std::shared_mutex ping_mu_;
  std::shared_ptr<ping::PingClients> ping_;
  std::shared_ptr<call::CallManager> call_;
  std::chrono::nanoseconds interval_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> ticks_{0};
};

}  // namespace quil_zav::sn::client
