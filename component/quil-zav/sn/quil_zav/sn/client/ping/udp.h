#pragma once
// `PingSession`: one ping exchange with one SN; `UdpSession`, its form over one local
// UDP interface. A session sends an SnPing to every SN endpoint of the interface's IP
// version, resends it under a fresh sequence number every `resend_interval` (driven by
// the owner's ticks), accepts the first SnPingResp whose number belongs to the exchange
// and came from an endpoint it pinged, and hands the outcome to every waiter. Used once.
//
// State (under the session lock): Init -> Pinging -> Responded | Timeout; Init or
// Pinging -> Stopped. Waiters are woken after the lock is released, and only when the
// state left Pinging.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/shared_device.h"
#include "quil_zav/protocol/v0.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/tunnel/temp_seq.h"
#include "quil_zav/types/waiter_list.h"
#include "quil_zav/types.h"

namespace quil_zav::sn::client::ping {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::base::Endpoint;
using quil_base::objects::Device;
using quil_base::objects::DeviceDesc;
using quil_base::objects::DeviceId;

// Wrap-around order of sequence numbers: plain u32 order when either is 0 or they lie
// less than 2^31 apart, reversed otherwise.
bool temp_seq_less(TempSeq a, TempSeq b);
// first <= seq <= last in that order.
bool temp_seq_in_range(TempSeq seq, TempSeq first, TempSeq last);

// The outcome of an answered ping.
struct PingSessionResp {
  Endpoint from;
  ErrorCode err = ErrorCode::Ok;
  // The device's outer endpoints as the SN saw them.
  std::vector<Endpoint> endpoints;

  // "PingSessionResp { from: .., err: .., endpoints: [..] }"
  std::string debug_string() const;
  friend bool operator==(const PingSessionResp&, const PingSessionResp&) = default;
};

class PingSession {
 public:
  virtual ~PingSession() = default;
  virtual std::string to_string() const = 0;
  // The SN's device id.
  virtual DeviceId sn() const = 0;
  // The local endpoint of the interface the session sends through.
  virtual Endpoint local() const = 0;
  // A new session in Init from this one (left untouched): `local_device` given ->
  // that device, carried in every ping; none -> a copy of this one's, not carried.
  // `sn_endpoint` given -> only that endpoint; none -> this one's list.
  virtual std::shared_ptr<PingSession> reset(std::optional<Device> local_device,
                                             std::optional<Endpoint> sn_endpoint) const = 0;
  // A second handle to the same session.
  virtual std::shared_ptr<PingSession> clone_as_ping_session() const = 0;
  // The first call starts the session. Timeout "sn server no response" after a
  // time-out, Interrupted "user canceled" after a stop.
  virtual asio::awaitable<Result<PingSessionResp>> wait() = 0;
  virtual void stop() = 0;
  // Node time, microseconds.
  virtual void on_time_escape(uint64_t now) = 0;
  // `from` is where the answer came from; answers from endpoints never pinged and
  // numbers outside the exchange are ignored.
  virtual void on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from) = 0;
};

struct UdpSessionParams {
  std::shared_ptr<tunnel::TempSeqGenerator> gen_seq;
  DeviceDesc sn_desc;
  std::chrono::nanoseconds resend_interval{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds resp_timeout{std::chrono::seconds(5)};
  std::vector<Endpoint> sn_endpoints;
  Device local_device;
  bool with_device = false;
};

// The session state.
struct UdpSessionState {
  struct Init {
    types::WaiterList waiters;
  };
  struct Pinging {
    TempSeq first_seq;
    TempSeq last_seq;
    uint64_t first_send_time = 0;
    uint64_t last_send_time = 0;
    types::WaiterList waiters;
  };
  struct Responded {
    PingSessionResp resp;
  };
  struct Timeout {};
  struct Stopped {};
  using Value = std::variant<Init, Pinging, Responded, Timeout, Stopped>;
};

class UdpSession : public PingSession {
 public:
  // The SN id comes from the desc; a desc without an id, or a local device without
  // one, is the error.
  static Result<std::shared_ptr<UdpSession>> make(std::weak_ptr<SnClientHost> stack,
                                                  std::shared_ptr<interface::UdpInterface> local,
                                                  UdpSessionParams params);

  std::string to_string() const override;
  DeviceId sn() const override;
  Endpoint local() const override;
  std::shared_ptr<PingSession> reset(std::optional<Device> local_device,
                                     std::optional<Endpoint> sn_endpoint) const override;
  std::shared_ptr<PingSession> clone_as_ping_session() const override;
  asio::awaitable<Result<PingSessionResp>> wait() override;
  void stop() override;
  void on_time_escape(uint64_t now) override;
  void on_ping_resp(const protocol::SnPingResp& resp, const Endpoint& from) override;

  // Builds and sends one ping box (an Exchange first while the key is new to the SN).
  // An Exchange that cannot be signed fails the send: nothing goes out. Otherwise the
  // number of endpoints sent to.
  Result<size_t> send_ping(TempSeq seq) const;

  const std::vector<Endpoint>& sn_endpoints() const;
  bool with_device() const;
  // Which of the state's alternatives holds (tests and logs).
  size_t state_index() const;

  struct Block;
  explicit UdpSession(std::shared_ptr<Block> block) : block_(std::move(block)) {}

 private:
  // Posts send_ping to the stack's executor; abandoned when the stack is gone.
  void spawn_send(TempSeq seq) const;
  std::shared_ptr<Block> block_;
};

}  // namespace quil_zav::sn::client::ping
