#pragma once
// SN calls: one `CallSession` per SN asks that SN to forward the caller's first box to
// a remote device and waits for the SN's answer, which carries the remote's current
// `Device`. The session's box travels over carriers (`SnCallTunnel`: `UdpCall`,
// `TcpCall`); the `CallManager` builds the sessions of one call, gives them their
// carriers, routes the SN's answers to them and drives their timers; the caller gets
// an `SnCallGroup` and takes the finished sessions from it one by one.
//
// Every state below lives behind its owner's lock; a change is decided under the lock
// and acted on (sends, wakes, cancels, logs) after it is released. No two of these
// locks are held at once: an owner copies what it needs (a group, a session list, a
// carrier list) and releases its lock before it calls another owner.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/protocol/v0.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/temp_seq.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::sn::client::call {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::base::Endpoint;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using sn::client::EndpointPair;

class CallSession;

// What a carrier ends with: the remote's Device or the error the SN reported (or the
// carrier's own failure), and the pair over which the SN answered. The pair is present
// exactly when the SN answered.
struct CallOutcome {
  Result<Device> result;
  std::optional<EndpointPair> active;
};

// One way of carrying a session's box to its SN. Carriers hold their session weakly
// and read its current box whenever they send.
class SnCallTunnel {
 public:
  virtual ~SnCallTunnel() = default;
  virtual std::string to_string() const = 0;
  // A new handle on the same carrier.
  virtual std::shared_ptr<SnCallTunnel> clone_tunnel() const = 0;
  // The carrier's outcome; the first caller starts it, later callers share it.
  virtual asio::awaitable<CallOutcome> call() = 0;
  // The session has ended: a pending call completes with Interrupted "user canceled".
  virtual void cancel() = 0;
  // Periodic tick while the session is calling (monotonic microseconds, `quil_base::async::mono_now_us`).
  virtual void on_time_escape(uint64_t now) = 0;
  // After the session's key reset: a replacement carrier for the time left, or none
  // when this carrier picks up the new box by itself. Runs under the session's lock.
  virtual std::shared_ptr<SnCallTunnel> reset(std::chrono::microseconds remaining) = 0;
  // An SnCallResp for this session arrived over UDP through `iface` from `from`.
  virtual void on_call_resp(const protocol::SnCallResp& resp, const std::shared_ptr<interface::UdpInterface>& iface,
                            const Endpoint& from) = 0;
};

// The remote Device of an answer that carries one: it counts only when its body
// signature verifies and it is the device that was called; otherwise InvalidData
// "sn response device mismatch". An answer without a device is the SN's refusal:
// the code of its result byte, "sn response error".
Result<Device> answer_result(const protocol::SnCallResp& resp, const DeviceId& to_peer_id);

struct CallSessionState {
  struct Init {};
  struct Calling {};
  struct Exchanging {};
  struct Responded {
    EndpointPair active;
    Result<Device> result;
  };
  struct Failed {
    Error error;
  };
  using Value = std::variant<Init, Calling, Exchanging, Responded, Failed>;
};

// One call through one SN. Created by the CallManager; the first `call` starts it.
class CallSession : public std::enable_shared_from_this<CallSession> {
 public:
  // Builds the box for `call.sn_peer_id` (whose Device must be cached): a signed
  // Exchange first while the SN's key is unconfirmed, then the call. A signing
  // failure fails the creation: no box without a valid signature is ever sent. A
  // config whose key reset is not below its time-out is refused (InvalidParam).
  static Result<std::shared_ptr<CallSession>> create(std::weak_ptr<SnClientHost> host,
                                                     std::shared_ptr<SnCache> cache, protocol::SnCall call,
                                                     SnCallConfig config);

  // Allowed only before the first call (an invariant of the call procedure).
  void add_tunnel(std::shared_ptr<SnCallTunnel> tunnel);
  // Starts the carriers (first caller) and waits for the outcome: the pair over which
  // the SN answered, or none when the session failed.
  asio::awaitable<std::optional<EndpointPair>> call();
  // None while the call runs; the remote Device, or the error the SN reported, or the
  // session's own failure.
  std::optional<Result<Device>> remote_device() const;
  // The box the carriers send now.
  std::shared_ptr<const protocol::PackageBox> package_box() const;
  // The session's periodic tick (monotonic microseconds, `quil_base::async::mono_now_us`).
  void on_time_escape(uint64_t now);
  // Hands an SN answer to the carriers while the session is calling.
  void on_call_resp(const protocol::SnCallResp& resp, const std::shared_ptr<interface::UdpInterface>& iface,
                    const Endpoint& from);

  const DeviceId& sn() const { return sn_; }
  // The device the call is for.
  const DeviceId& remote() const { return remote_; }
  std::weak_ptr<SnClientHost> host() const { return host_; }
  const SnCallConfig& config() const { return config_; }
  CallSessionState::Value state() const;
  // The carriers (a copy of the list), for diagnosis and tests.
  std::vector<std::shared_ptr<SnCallTunnel>> tunnels() const;
  // "CallSession{local:<id>, sn:<id>}"
  std::string to_string() const;

  CallSession(std::weak_ptr<SnClientHost> host, std::shared_ptr<SnCache> cache, DeviceId local, DeviceId sn,
              DeviceId remote, std::shared_ptr<const protocol::PackageBox> box, SnCallConfig config);

 private:
  void start_tunnel(std::shared_ptr<SnCallTunnel> tunnel);
  void on_tunnel_finished(CallOutcome outcome);
  asio::awaitable<void> reset(protocol::SnCall call);
  std::optional<EndpointPair> outcome_locked() const;

  mutable std::shared_mutex mu_;
  CallSessionState::Value state_{CallSessionState::Init{}};
  types::WaiterList waiters_;
  uint64_t start_time_ = 0;
  std::shared_ptr<const protocol::PackageBox> box_;
  std::vector<std::shared_ptr<SnCallTunnel>> tunnels_;
  const SnCallConfig config_;
  const std::weak_ptr<SnClientHost> host_;
  const std::shared_ptr<SnCache> cache_;
  const DeviceId local_;
  const DeviceId sn_;
  const DeviceId remote_;
};

// The box a session sends to `sn_device` with `call` inside: the key the key store
// gives for the SN, a signed Exchange while that key is unconfirmed, then the call.
Result<protocol::PackageBox> make_call_box(const SnClientHost& host, const Device& sn_device,
                                           const protocol::SnCall& call);

struct SnCallGroupState {
  struct Init {};
  struct Running {
    std::deque<std::shared_ptr<CallSession>> results;
    std::vector<std::shared_ptr<CallSession>> finished;
  };
  struct Finished {};
  using Value = std::variant<Init, Running, Finished>;
};

// The sessions of one call, handed out as they finish.
class SnCallGroup : public std::enable_shared_from_this<SnCallGroup> {
 public:
  SnCallGroup(std::weak_ptr<SnClientHost> host, std::vector<std::shared_ptr<CallSession>> sessions, TempSeq seq,
              DeviceId remote);

  // The next finished session, in the order they finished; null once every session was
  // handed out (at once for a group without sessions). The first call starts the
  // sessions. One caller at a time.
  asio::awaitable<std::shared_ptr<CallSession>> next();

  const std::vector<std::shared_ptr<CallSession>>& sessions() const { return sessions_; }
  TempSeq seq() const { return seq_; }
  const DeviceId& remote() const { return remote_; }

 private:
  void on_session_done(std::shared_ptr<CallSession> session);
  std::shared_ptr<CallSession> pop_locked();

  mutable std::mutex mu_;
  SnCallGroupState::Value state_{SnCallGroupState::Init{}};
  types::WaiterList waiters_;
  const std::weak_ptr<SnClientHost> host_;
  const std::vector<std::shared_ptr<CallSession>> sessions_;
  const TempSeq seq_;
  const DeviceId remote_;
};

// Places SN calls for the stack and routes the SNs' answers to them.
class CallManager : public std::enable_shared_from_this<CallManager>, public tunnel::ReverseConnectCaller {
 public:
  // The local Device to announce (the ping set's current one).
  using LocalDeviceFn = std::function<Device()>;
  // The ids of the proxies the device uses actively (the PN client's list).
  using ActivePnFn = std::function<std::vector<DeviceId>()>;
  // The payload the SN forwards, made from the finished SnCall; a failure fails the call.
  using MakePayload = std::function<Result<std::vector<uint8_t>>(const protocol::SnCall&)>;

  // `local_device` empty: the host's local device. `active_pn` empty: no PN list.
  // `seed` replaces the clock-based first call sequence (tests). None when the host is
  // already gone.
  static std::shared_ptr<CallManager> create(std::weak_ptr<SnClientHost> host, std::shared_ptr<SnCache> cache,
                                             LocalDeviceFn local_device = {}, ActivePnFn active_pn = {},
                                             std::optional<uint32_t> seed = std::nullopt);

  // One session per SN of `sn_list`, in order, under one fresh call sequence. An empty
  // list is InvalidParam; an SN whose Device is not cached fails the whole call with
  // NotFound "sn device not cached" and registers nothing.
  Result<std::shared_ptr<SnCallGroup>> call(const std::optional<std::vector<Endpoint>>& reverse_endpoints,
                                            const DeviceId& remote, const std::vector<DeviceId>& sn_list,
                                            const MakePayload& make_payload);

  // An SnCallResp received over UDP. `box_remote` is the device whose key opened the
  // box: an answer counts only when that is the SN the answer names.
  void on_call_resp(const protocol::SnCallResp& resp, const DeviceId& box_remote,
                    const std::shared_ptr<interface::UdpInterface>& iface, const Endpoint& from);
  // The SN client's periodic tick (monotonic microseconds, `quil_base::async::mono_now_us`).
  void on_time_escape(uint64_t now);

  // A TCP tunnel's reverse connect through this manager (`reverse_connect_call` below);
  // the caller holds the manager until it is done.
  asio::awaitable<Result<void>> reverse_connect_call(tunnel::ReverseConnectCall req,
                                                     std::chrono::milliseconds limit) override;

  // Call sequences still registered (groups alive or not yet swept).
  size_t call_count() const;
  // "CallManager{local:<id>}"
  std::string to_string() const;

  CallManager(std::weak_ptr<SnClientHost> host, std::shared_ptr<SnCache> cache, LocalDeviceFn local_device,
              ActivePnFn active_pn, uint32_t seed, DeviceId local);

 private:
  Result<void> add_tunnels(const SnClientHost& host, const std::shared_ptr<CallSession>& session,
                           const Device& sn_device);

  mutable std::shared_mutex mu_;
  std::map<uint32_t, std::weak_ptr<SnCallGroup>> calls_;
  const std::weak_ptr<SnClientHost> host_;
  const std::shared_ptr<SnCache> cache_;
  const LocalDeviceFn local_device_;
  const ActivePnFn active_pn_;
  tunnel::TempSeqGenerator sequence_;
  const DeviceId local_;
};

// The SN call of a reverse connect: asks `sn` to forward `box` (the SynTunnel, after a
// signed Exchange for a new key) to `remote`, which may connect back to one of
// `reverse_endpoints`. The box is encoded under the values of the call. Waits at most
// `limit` for the session: the remote's Device when the SN answered with one; the SN's
// error, the session's own ("session timeout"), or Timeout when `limit` passed first.
asio::awaitable<Result<Device>> reverse_connect_call(std::shared_ptr<CallManager> manager, DeviceId remote,
                                                     DeviceId sn, std::vector<Endpoint> reverse_endpoints,
                                                     protocol::PackageBox box, std::chrono::milliseconds limit);

// Opens the caller's first box that an SnCalled carries, under the values of the call
// ("sequence", "to_device_id", "send_time", "device_desc"). A box that opens a new key
// must lead with an Exchange that is signed by its sender and names `local` as its
// receiver; only then is the key added to the key store. Otherwise InvalidInput, and
// nothing is added.
Result<protocol::PackageBox> open_called_payload(const protocol::SnCalled& called, const history::Keystore& keystore,
                                                 const DeviceId& local);

}  // namespace quil_zav::sn::client::call
