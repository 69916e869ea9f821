#pragma once
// The TCP connect actions of a stream.
//
// `ConnectTcpStream` dials one TCP endpoint of the remote (the remote endpoint of its
// `TcpTunnel`) within tcp_connect_timeout; connected, it is PreEstablish. Continued, it
// sends the stream's TcpSynConnection as the connection's first box (behind a signed
// Exchange while the key is new) and reads the answer within tcp_confirm_timeout: exactly
// one TcpAckConnection after an optional Exchange, from the remote device. A failed dial
// marks the tunnel dead; a connection that is never continued goes to the tunnel
// (`TcpTunnel::connect_with_interface`) once the stream's outcome is known.
//
// `AcceptReverseTcpStream` waits for the remote to connect back to a TCP listener of
// this node with a TcpAckConnection as its first box. Such a connection is taken only
// when it comes from the stream's remote (the interface's remote id and the package's
// device id both equal it). Continued, it answers TcpAckAckConnection result 0; a
// connection still held when the stream came up otherwise is refused with result 1.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_zav/interface/tcp.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/tunnel/builder/connect_stream/package.h"

namespace quil_zav::tunnel {
class TcpTunnel;
}

namespace quil_zav::tunnel::builder::connect_stream {

class ConnectTcpStream final : public StreamBuildAction, public std::enable_shared_from_this<ConnectTcpStream> {
 public:
  // Connecting1; starts the stream watcher, then the connect task.
  static std::shared_ptr<ConnectTcpStream> create(std::weak_ptr<stream::StreamHost> host,
                                                  std::shared_ptr<stream::StreamContainer> stream,
                                                  std::shared_ptr<TcpTunnel> tunnel);

  // StreamBuildAction
  // "ConnectTcpStream{stream:<stream>,local:<ep>,remote:<ep>}"
  std::string to_string() const override { return display_; }
  const Endpoint& local() const override;
  const Endpoint& remote() const override;
  std::shared_ptr<StreamBuildAction> clone_as_action() override { return shared_from_this(); }
  StreamActionState state() const override { return cell_.state(); }
  asio::awaitable<StreamActionState> wait_pre_establish() override { return cell_.wait_pre_establish(); }
  // PreEstablish -> Connecting2 -> Establish with a TCP `ProviderSpec` over the connection and
  // the remote's answer. ErrorState "continue connect on tcp stream not pre establish"
  // (nothing changes), "continue connect on stream not connecting"; the exchange's own
  // errors and InvalidInput "tcp stream got error confirm when expecting
  // TcpAckConnection" close the action; ErrorState "tcp stram got ack but action not in
  // connecting2 state" when the watcher closed it meanwhile.
  asio::awaitable<Result<stream::ProviderSpec>> continue_connect() override;

  const std::shared_ptr<TcpTunnel>& tunnel() const { return tunnel_; }
  const std::shared_ptr<stream::StreamContainer>& stream() const { return stream_; }

  ConnectTcpStream(std::weak_ptr<stream::StreamHost> host, std::shared_ptr<stream::StreamContainer> stream,
                   std::shared_ptr<TcpTunnel> tunnel);

 private:
  static asio::awaitable<void> watch_stream(std::shared_ptr<ConnectTcpStream> self);
  static asio::awaitable<void> connect_task(std::shared_ptr<ConnectTcpStream> self);

  ActionStateCell<std::shared_ptr<interface::TcpInterface>> cell_;
  const std::weak_ptr<stream::StreamHost> host_;
  const std::shared_ptr<stream::StreamContainer> stream_;
  const std::shared_ptr<TcpTunnel> tunnel_;
  const std::string display_;
};

// What a reverse action holds once the remote connected back: the connection and the
// answer its TcpAckConnection carried (the remote's reply to the question).
struct ReverseConnection {
  std::shared_ptr<interface::AcceptInterface> iface;
  std::optional<std::vector<uint8_t>> answer{};
};

class AcceptReverseTcpStream final : public StreamBuildAction,
                                     public stream::TcpAckHandler,
                                     public std::enable_shared_from_this<AcceptReverseTcpStream> {
 public:
  // Connecting1 for connections on (`local`, `remote`); starts the stream watcher.
  static std::shared_ptr<AcceptReverseTcpStream> create(std::shared_ptr<stream::StreamContainer> stream,
                                                        Endpoint local, Endpoint remote);

  // The remote connected back: Connecting1 -> PreEstablish holding `iface` and the
  // package's payload (the answer). InvalidInput
  // when the interface's remote id or the package's device id is not the stream's remote
  // (nothing changes); ErrorState "not in connecting1" in any other state. The caller
  // refuses the connection on an error.
  Result<void> on_tcp_ack_connection(const protocol::TcpAckConnection& ack,
                                     std::shared_ptr<interface::AcceptInterface> iface);
  // The stream's TcpAckConnection handler while its connector is this action.
  Result<stream::OnPackageResult> on_package(const protocol::TcpAckConnection& pkg,
                                             const std::shared_ptr<interface::AcceptInterface>& iface) override;

  // StreamBuildAction
  // "AcceptReverseTcpStream{stream:<stream>,local:<ep>,remote:<ep>}"
  std::string to_string() const override { return display_; }
  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  std::shared_ptr<StreamBuildAction> clone_as_action() override { return shared_from_this(); }
  StreamActionState state() const override { return cell_.state(); }
  asio::awaitable<StreamActionState> wait_pre_establish() override { return cell_.wait_pre_establish(); }
  // PreEstablish -> Connecting2, TcpAckAckConnection result 0 on the connection ->
  // Establish with a TCP `ProviderSpec` over it and the answer of the TcpAckConnection. ErrorState "continue connect on tcp stream not
  // pre establish"; a failed send closes the action with its error; ErrorState "tcp
  // stram got ack but action not in connecting2 state" when closed meanwhile.
  asio::awaitable<Result<stream::ProviderSpec>> continue_connect() override;

  const std::shared_ptr<stream::StreamContainer>& stream() const { return stream_; }

  AcceptReverseTcpStream(std::shared_ptr<stream::StreamContainer> stream, Endpoint local, Endpoint remote);

 private:
  static asio::awaitable<void> watch_stream(std::shared_ptr<AcceptReverseTcpStream> self);

  ActionStateCell<ReverseConnection> cell_;
  const std::shared_ptr<stream::StreamContainer> stream_;
  const Endpoint local_;
  const Endpoint remote_;
  const std::string display_;
};

// What the remote's answer to a TcpSynConnection gives, once checked.
struct TcpAnswer {
  // The update time of the remote device's (verified) body.
  uint64_t remote_timestamp = 0;
  std::optional<std::vector<uint8_t>> answer{};
};
// Checks the answer box of stream `sequence` from `remote`: after one optional Exchange,
// exactly one TcpAckConnection (InvalidInput "tcp stream got error confirm when expecting
// TcpAckConnection" otherwise, also for another sequence or another device), whose device
// body verifies (InvalidData) and whose result is 0 (Reject).
Result<TcpAnswer> check_tcp_answer(const protocol::PackageBox& answer, const DeviceId& remote, TempSeq sequence);

// Sends TcpAckAckConnection {sequence, result} as one box on an accepted connection.
asio::awaitable<Result<void>> send_tcp_ack_ack(const interface::AcceptInterface& iface, TempSeq sequence,
                                               uint8_t result);

}  // namespace quil_zav::tunnel::builder::connect_stream
