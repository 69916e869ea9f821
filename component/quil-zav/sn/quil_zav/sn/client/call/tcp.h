#pragma once
// `TcpCall`: carries a call session's SnCall to its SN over a TCP connection of its
// own: connect, send the first box (a signed Exchange in front while the key is
// unconfirmed), read the SN's first box back, take the SnCallResp out of it. One budget
// covers the connect, the write and the read. The connection serves this one call and
// closes when it ends, whatever the outcome.
//
// State (under the call's lock): Init -> Calling{waiters, abort} -> Responded | Failed.
// Cancel ends a running call at once; its task is aborted through a cancellation
// signal emitted on the task's strand.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "quil_zav/interface/tcp.h"
#include "quil_zav/sn/client/call/client.h"

namespace quil_zav::sn::client::call {

// The abort handle of a running TcpCall: its task runs on `strand`, and `signal` is
// emitted there.
struct TcpCallAbort {
  explicit TcpCallAbort(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

struct TcpCallState {
  struct Init {};
  struct Calling {
    types::WaiterList waiters;
    std::shared_ptr<TcpCallAbort> abort;
  };
  struct Responded {
    Result<Device> result;
  };
  struct Failed {
    Error error;
  };
  using Value = std::variant<Init, Calling, Responded, Failed>;
};

class TcpCall : public SnCallTunnel, public std::enable_shared_from_this<TcpCall> {
 public:
  // How the call opens its connection to its SN (`remote`, the SN's id and desc, the
  // session key, the connect budget). Replaceable so that a test or fuzzer can hand the
  // call a connection of its own.
  using Connector = std::function<asio::awaitable<Result<std::shared_ptr<interface::TcpInterface>>>(
      Endpoint remote, DeviceId remote_id, quil_base::objects::DeviceDesc remote_desc, protocol::SessionKey key,
      std::chrono::milliseconds timeout)>;
  // The real one: TcpInterface::connect.
  static Connector dial_connector();
  // Hands out `socket`, already connected, as the call's connection (its first use; any
  // later one is ErrorState "connection handed out"). `local` and `remote` name its ends.
  static Connector handed_connector(std::shared_ptr<interface::Socket> socket, Endpoint local, Endpoint remote);

  // `connector` empty: dial_connector().
  static std::shared_ptr<TcpCall> create(std::weak_ptr<CallSession> owner, Endpoint remote,
                                         std::chrono::microseconds timeout, Connector connector = {});

  // "TcpCall{owner:Some(CallSession{..}), remote:<endpoint>}"
  std::string to_string() const override;
  std::shared_ptr<SnCallTunnel> clone_tunnel() const override;
  // The answer's pair is (the unspecified TCP endpoint of the SN's IP version, port 0;
  // the SN endpoint), present whenever the SN answered.
  asio::awaitable<CallOutcome> call() override;
  void cancel() override;
  void on_time_escape(uint64_t) override {}
  // Always a new call in Init for the time left; this one is unchanged.
  std::shared_ptr<SnCallTunnel> reset(std::chrono::microseconds remaining) override;
  void on_call_resp(const protocol::SnCallResp&, const std::shared_ptr<interface::UdpInterface>&,
                    const Endpoint&) override {}

  const Endpoint& remote() const { return remote_; }
  std::chrono::microseconds timeout() const { return timeout_; }
  // 0 Init, 1 Calling, 2 Responded, 3 Failed.
  size_t state_index() const;

  TcpCall(std::weak_ptr<CallSession> owner, Endpoint remote, std::chrono::microseconds timeout, Connector connector);

 private:
  struct BodyOutcome {
    bool answered = false;
    Result<Device> result;
  };
  static asio::awaitable<BodyOutcome> body(std::shared_ptr<TcpCall> self);
  void finish(BodyOutcome outcome);
  CallOutcome outcome_locked() const;

  mutable std::mutex mu_;
  TcpCallState::Value state_{TcpCallState::Init{}};
  const std::weak_ptr<CallSession> owner_;
  const Endpoint remote_;
  const std::chrono::microseconds timeout_;
  const Connector connector_;
};

}  // namespace quil_zav::sn::client::call
