#pragma once
// `SnClientHost`: what the SN clients (pings, calls) need of the stack above them, and
// the SN ping and SN call groups of the stack configuration. The stack implements the
// host; the clients hold it weakly and upgrade it per call, never across a wait.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "quil_base/base/error.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/protocol/package_box.h"

namespace quil_zav::sn::client {

using quil_base::Result;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;

// SN ping group.
struct SnPingConfig {
  // Period of the SN client's timer task (ping set, then call manager); its first tick
  // runs at once.
  std::chrono::milliseconds timer_interval{100};
  // A ping session sends a new ping when this long passed since its last one (the
  // group's second duration, `duration_b` in older configurations).
  std::chrono::milliseconds resend_interval{500};
  // A ping session without an acceptable answer this long after its first ping ends
  // (`duration_c`).
  std::chrono::milliseconds resp_timeout{5000};
  // Between two ping cycles once online.
  std::chrono::milliseconds ping_interval{25000};

  // InvalidParam naming the field: every duration above 0.
  Result<void> validate() const {
    if (timer_interval.count() <= 0) return bad("sn_ping.timer_interval");
    if (resend_interval.count() <= 0) return bad("sn_ping.resend_interval");
    if (resp_timeout.count() <= 0) return bad("sn_ping.resp_timeout");
    if (ping_interval.count() <= 0) return bad("sn_ping.ping_interval");
    return {};
  }

 private:
  static Result<void> bad(const char* field) {
    return std::unexpected(quil_base::Error(quil_base::ErrorCode::InvalidParam, std::string(field) + " must be above 0"));
  }
};

// SN call group, copied into every call session.
struct SnCallConfig {
  // Budget of a call, counted from its start.
  std::chrono::milliseconds session_timeout{5000};
  // A session still in its first stage this long after its start resets its key.
  std::chrono::milliseconds second_stage_delay{2000};
  // A UDP call resends when this long passed since its last send.
  std::chrono::milliseconds resend_interval{500};

  // InvalidParam naming the field: durations above 0, second_stage_delay below
  // session_timeout.
  Result<void> validate() const {
    auto bad = [](std::string msg) {
      return Result<void>(std::unexpected(quil_base::Error(quil_base::ErrorCode::InvalidParam, std::move(msg))));
    };
    if (session_timeout.count() <= 0) return bad("sn_call.session_timeout must be above 0");
    if (second_stage_delay.count() <= 0) return bad("sn_call.second_stage_delay must be above 0");
    if (resend_interval.count() <= 0) return bad("sn_call.resend_interval must be above 0");
    if (second_stage_delay >= session_timeout)
      return bad("sn_call.second_stage_delay must be below sn_call.session_timeout");
    return {};
  }
};

// The hand-off of an accepted SnCalled: the stack opens the caller's first box from
// the payload (`open_called_payload`) and gives it to the tunnel manager. `received` is
// the box the SnCalled came in (its remote is the SN).
using SnCalledHandoff =
    std::function<Result<void>(const protocol::SnCalled& called, const protocol::PackageBox& received)>;

class SnClientHost {
 public:
  virtual ~SnClientHost() = default;

  // Where the clients' tasks run.
  virtual asio::any_io_executor executor() const = 0;
  virtual history::Keystore keystore() const = 0;
  virtual DeviceId local_device_id() const = 0;
  // The local device as the stack opened with it (signed). What pings and calls
  // announce later is `PingClients::local_device`.
  virtual Device local_device() const = 0;
  // The local device's key pair; it signs Exchanges and re-signs the local device.
  virtual quil_base::crypto::Signer signer() const = 0;
  virtual std::shared_ptr<interface::NetListener> net_listener() const = 0;
  virtual std::shared_ptr<finder::DeviceCache> device_cache() const = 0;
  virtual const SnPingConfig& sn_ping_config() const = 0;
  virtual const SnCallConfig& sn_call_config() const = 0;
  // Called for every SnCalled the ping set accepted and answered.
  virtual SnCalledHandoff called_handoff() const = 0;
  // The local node's active proxies, named in every SN call so the callee can answer
  // through them; none by default.
  virtual std::vector<DeviceId> active_pn_list() const { return {}; }
};

}  // namespace quil_zav::sn::client
