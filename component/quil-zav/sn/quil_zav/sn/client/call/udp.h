#pragma once
// `UdpCall`: carries a call session's box to its SN over the stack's UDP interfaces.
// It sends the session's current box from every local interface to every SN endpoint
// of the same IP version, resends it every `resend_interval` (on the session's ticks),
// and ends on the SN's answer, on the session's time-out, or when cancelled.
//
// State (under the call's lock): Init -> Calling -> Responded | Failed.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "quil_zav/sn/client/call/client.h"

namespace quil_zav::sn::client::call {

struct UdpCallState {
  struct Init {
    types::WaiterList waiters;
  };
  struct Calling {
    types::WaiterList waiters;
    uint64_t start_time = 0;
    uint64_t last_send_time = 0;
  };
  struct Responded {
    EndpointPair active;
    Result<Device> result;
  };
  struct Failed {
    Error error;
  };
  using Value = std::variant<Init, Calling, Responded, Failed>;
};

class UdpCall : public SnCallTunnel, public std::enable_shared_from_this<UdpCall> {
 public:
  static std::shared_ptr<UdpCall> create(std::weak_ptr<CallSession> owner,
                                         std::vector<std::shared_ptr<interface::UdpInterface>> locals,
                                         std::vector<Endpoint> remotes);

  // "UdpCall{owner:Some(CallSession{..}), locals:[UdpInterface {local:..}], remotes:[..]}"
  std::string to_string() const override;
  std::shared_ptr<SnCallTunnel> clone_tunnel() const override;
  asio::awaitable<CallOutcome> call() override;
  void cancel() override;
  void on_time_escape(uint64_t now) override;
  // None: the next resend reads the session's new box.
  std::shared_ptr<SnCallTunnel> reset(std::chrono::microseconds remaining) override;
  // Counts only in Calling, only through one of this call's interfaces and only from
  // one of the SN endpoints it sent to; anything else is dropped.
  void on_call_resp(const protocol::SnCallResp& resp, const std::shared_ptr<interface::UdpInterface>& iface,
                    const Endpoint& from) override;

  const std::vector<std::shared_ptr<interface::UdpInterface>>& locals() const { return locals_; }
  const std::vector<Endpoint>& remotes() const { return remotes_; }
  // 0 Init, 1 Calling, 2 Responded, 3 Failed.
  size_t state_index() const;
  // Sends that have gone out and restarted the resend interval.
  size_t sends() const { return sends_.load(); }

  UdpCall(std::weak_ptr<CallSession> owner, std::vector<std::shared_ptr<interface::UdpInterface>> locals,
          std::vector<Endpoint> remotes);

 private:
  void send_box() const;
  // Restarts the resend interval once a send has gone out.
  void mark_sent();
  CallOutcome outcome_locked() const;

  mutable std::mutex mu_;
  UdpCallState::Value state_{UdpCallState::Init{}};
  const std::weak_ptr<CallSession> owner_;
  const std::vector<std::shared_ptr<interface::UdpInterface>> locals_;
  const std::vector<Endpoint> remotes_;
  std::atomic<size_t> sends_{0};
};

}  // namespace quil_zav::sn::client::call
