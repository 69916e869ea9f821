#pragma once
// `PingClient`: keeps the local device online at one SN. It runs ping sessions (one per
// local UDP interface that reaches the SN) and decides from their outcomes whether the
// device is online; once online it pings again every `ping_interval`, tries a cycle a
// second time with the SN's keys reset before giving up, records the pair that answered
// in the SN cache, and applies the outer endpoints the SN reports: the net listener
// learns them and the local device is re-signed with the new endpoint list.
//
// IPv4 decides the online status; one IPv6 session keeps its own pace and only reports
// outer endpoints. States change under `state_mu_`; sessions are ticked, tasks started,
// waiters woken and the cache touched only after it is released.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_zav/interface/manager.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/sn/client/ping/udp.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::sn::client::ping {

enum class SnStatus : uint8_t { Online = 0, Offline = 1 };
std::string_view debug_name(SnStatus s);

using SessionHandle = std::shared_ptr<PingSession>;

struct OnlineState {
  struct FirstTry {
    SessionHandle session;
  };
  struct SecondTry {
    SessionHandle session;
  };
  struct Waiting {
    uint64_t next_time = 0;
    SessionHandle session;
  };
  using Value = std::variant<FirstTry, SecondTry, Waiting>;
};

// IPv4 side.
struct PingState {
  struct Init {
    types::WaiterList waiters;
  };
  struct Connecting {
    types::WaiterList waiters;
    std::vector<SessionHandle> sessions;
  };
  struct Online {
    types::WaiterList waiters;
    OnlineState::Value online;
  };
  struct Offline {};
  struct Stopped {};
  using Value = std::variant<Init, Connecting, Online, Offline, Stopped>;
};

// IPv6 side.
struct PingState6 {
  struct Idle {};
  struct Running {
    SessionHandle session;
  };
  struct Waiting {
    uint64_t next_time = 0;
    SessionHandle session;
  };
  using Value = std::variant<Idle, Running, Waiting>;
};

struct PingClientParams {
  std::shared_ptr<tunnel::TempSeqGenerator> gen_seq;
  std::shared_ptr<interface::NetListener> net_listener;
  std::shared_ptr<SnCache> cache;
  // The SN's device; its endpoints are where the client pings.
  Device sn;
  // The device to announce until the SN reports an outer endpoint.
  Device local;
  std::chrono::nanoseconds resend_interval{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds resp_timeout{std::chrono::seconds(5)};
  std::chrono::nanoseconds ping_interval{std::chrono::seconds(25)};
};

class PingClient : public std::enable_shared_from_this<PingClient> {
 public:
  // An SN device without an id is the error.
  static Result<std::shared_ptr<PingClient>> make(std::weak_ptr<SnClientHost> stack, PingClientParams params);
  PingClient(const PingClient&) = delete;
  PingClient& operator=(const PingClient&) = delete;

  // "PingClients{local:<id>, sn:<id>}"
  std::string to_string() const;
  const DeviceId& sn_id() const { return sn_id_; }
  // The device announced now (re-signed after each outer endpoint change).
  Device local() const;

  // The first call starts the client. Online or Offline once the first cycle decided;
  // Interrupted "no bound endpoint" when no IPv4 interface reaches the SN (later calls:
  // "user canceled").
  asio::awaitable<Result<SnStatus>> wait_online();
  // Completes when the client leaves Online (at once when it is not Online).
  asio::awaitable<void> wait_offline();
  // Starts a cycle at once, announcing the local device; only while Online/Waiting.
  void ping_once();
  void on_time_escape(uint64_t now);
  // An SnPingResp the ping set routed to this client, with the interface it came in on.
  void on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from,
                    const std::shared_ptr<interface::UdpInterface>& iface);
  // The end of one session's wait (called by the session tasks).
  void on_session_finished(const SessionHandle& session, const Result<PingSessionResp>& outcome);
  // Applies an outer endpoint an accepted SnPingResp reported for `local`. Refused
  // unless the policy for peer-named endpoints accepts it and it has the protocol and
  // IP version of `local`.
  asio::awaitable<void> update_local(Endpoint local, Endpoint outer);
  // Ends the client: waiters get "user canceled", running sessions are stopped.
  void stop();
  // Whether `from` is one of the SN's UDP endpoints.
  bool is_sn_endpoint(const Endpoint& from) const;

  // Which alternative holds (tests and the debug console): PingState index, and for
  // Online the OnlineState index; PingState6 index.
  size_t state_index() const;
  std::optional<size_t> online_index() const;
  size_t state6_index() const;

 private:
  PingClient(std::weak_ptr<SnClientHost> stack, PingClientParams params, DeviceId sn_id, DeviceId local_id);

  std::vector<SessionHandle> make_sessions(bool ipv6) const;
  void start_session_task(const SessionHandle& session);
  void start_update_task(const Endpoint& local, const Endpoint& outer);
  uint64_t next_time_from_now() const;

  std::weak_ptr<SnClientHost> stack_;
  std::shared_ptr<tunnel::TempSeqGenerator> gen_seq_;
  std::shared_ptr<interface::NetListener> net_listener_;
  std::shared_ptr<SnCache> cache_;
  Device sn_;
  DeviceId sn_id_;
  DeviceId local_id_;
  std::chrono::nanoseconds resend_interval_;
  std::chrono::nanoseconds resp_timeout_;
  std::chrono::nanoseconds ping_interval_;
  std::string text_;

  mutable std::shared_mutex local_mu_;
  Device local_;

  mutable std::shared_mutex state_mu_;
  PingState6::Value state6_{PingState6::Idle{}};
  PingState::Value state_{PingState::Init{}};
};

// Whether an outer endpoint the SN reported for `local` may be applied: same protocol
// and IP version as `local`, and accepted by the policy for peer-named endpoints.
bool outer_endpoint_acceptable(const Endpoint& local, const Endpoint& outer);

}  // namespace quil_zav::sn::client::ping
