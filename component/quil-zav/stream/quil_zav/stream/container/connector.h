#pragma once
// How a connecting stream reaches its remote, and how a finished attempt becomes an
// established stream.
//
// `select_provider` turns the route the tunnel container chose (`StreamRoute`) into the
// connector slot of the stream (`ConnectorState`) and a connector: `TcpProvider` (dial
// the remote over a TCP tunnel), `PackageProvider` (SYN over the UDP tunnels),
// `ReverseProvider` (the remote cannot be dialled: ask it to connect back) or the
// builder connector. `start_connect` starts the connector's background work and returns
// at once. Every path ends in `StreamContainer::establish_with` with the `ProviderSpec` a
// connect action handed back, or in `StreamContainer::cancel_connecting_with`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/container.h"

namespace quil_zav::tunnel {
class TcpTunnel;
class TunnelContainer;
}  // namespace quil_zav::tunnel

namespace quil_zav::tunnel::builder::connect_stream {
class ConnectStreamBuilder;
class ConnectPackageStream;
class AcceptReverseTcpStream;
class StreamBuildAction;
}  // namespace quil_zav::tunnel::builder::connect_stream

namespace quil_zav::stream::package {
class PackageStream;
}  // namespace quil_zav::stream::package

namespace quil_zav::stream {

namespace cs = tunnel::builder::connect_stream;

// What a finished connect action hands to `establish_with`: a package stream to the
// remote end `remote_session_id`, or a TCP stream over an established connection. The
// answer is the remote's reply to the question.
struct ProviderSpec {
  struct Package {
    IncreaseId remote_session_id{};
    std::optional<std::vector<uint8_t>> answer{};
    // Called with the new package stream before it is installed, while packages still
    // reach the accepting route: what the caller sent meanwhile goes in first, in order.
    std::function<void(const std::shared_ptr<package::PackageStream>&)> before_install{};
  };
  struct Tcp {
    std::shared_ptr<interface::PackageInterface> interface;
    std::optional<std::vector<uint8_t>> answer{};
  };
  std::variant<Package, Tcp> value;

  static ProviderSpec package(IncreaseId remote_session_id, std::optional<std::vector<uint8_t>> answer = {}) {
    return ProviderSpec{Package{remote_session_id, std::move(answer)}};
  }
  static ProviderSpec tcp(std::shared_ptr<interface::PackageInterface> iface,
                          std::optional<std::vector<uint8_t>> answer = {}) {
    return ProviderSpec{Tcp{std::move(iface), std::move(answer)}};
  }
  const std::optional<std::vector<uint8_t>>& answer() const;
  // "Package{remote_session_id:5, answer:3}", "Tcp{interface:<iface>, answer:0}"
  std::string to_string() const;
};

// How the stream can reach its remote now (the tunnel container's stream-connect step).
struct StreamRoute {
  // Active over a UDP tunnel: a package stream.
  struct Package {
    uint64_t remote_timestamp = 0;
  };
  // Active over this TCP tunnel.
  struct Tcp {
    uint64_t remote_timestamp = 0;
    std::shared_ptr<tunnel::TcpTunnel> tunnel;
  };
  // A new connect stream builder was started for the stream.
  struct Builder {
    std::shared_ptr<cs::ConnectStreamBuilder> builder;
  };
  std::variant<Package, Tcp, Builder> value;
};

// ---- connectors ----

class StreamConnector {
 public:
  virtual ~StreamConnector() = default;
  // The connector's text in the "connect with" log; empty for the builder connector.
  virtual std::string to_string() const = 0;
  // Starts the background work and returns at once.
  virtual void start_connect(const StreamContainerPtr& stream) = 0;
};

// "TcpProvider:{tunnel:<tunnel>, remote_timestamp:<ts>}"
class TcpProvider final : public StreamConnector {
 public:
  TcpProvider(uint64_t remote_timestamp, std::shared_ptr<tunnel::TcpTunnel> tunnel)
      : remote_timestamp_(remote_timestamp), tunnel_(std::move(tunnel)) {}
  std::string to_string() const override;
  // Creates the ConnectTcpStream action and spawns the connect task.
  void start_connect(const StreamContainerPtr& stream) override;

 private:
  uint64_t remote_timestamp_;
  std::shared_ptr<tunnel::TcpTunnel> tunnel_;
};

// "PackageProvider:{remote_timestamp:<ts>}"
class PackageProvider final : public StreamConnector {
 public:
  PackageProvider(uint64_t remote_timestamp, std::shared_ptr<cs::ConnectPackageStream> action)
      : remote_timestamp_(remote_timestamp), action_(std::move(action)) {}
  std::string to_string() const override;
  // Spawns the connect task, then starts the action (it sends the SYN).
  void start_connect(const StreamContainerPtr& stream) override;

 private:
  uint64_t remote_timestamp_;
  std::shared_ptr<cs::ConnectPackageStream> action_;
};

// "ReverseProvider:{local：<ep>, remote_timestamp:<ts>}" (a full-width colon after
// "local", as the system prints it).
class ReverseProvider final : public StreamConnector {
 public:
  ReverseProvider(uint64_t remote_timestamp, std::shared_ptr<cs::AcceptReverseTcpStream> action, Endpoint local,
                  Endpoint remote)
      : remote_timestamp_(remote_timestamp), action_(std::move(action)), local_(std::move(local)),
        remote_(std::move(remote)) {}
  std::string to_string() const override;
  // Builds the stream's TcpSynConnection with this node's reverse endpoints and spawns
  // `wait_reverse`.
  void start_connect(const StreamContainerPtr& stream) override;

  // The reverse endpoints for a connection expected on `local`: per local TCP listener
  // in order, `local` for one without a known outer endpoint, its outer endpoint when
  // that or the listener's own endpoint equals `local`, nothing otherwise.
  static std::vector<Endpoint> reverse_endpoints(const interface::NetListener& listener, const Endpoint& local);

  // Resends `syn` through the stream's tunnel container every reverse_resend_interval
  // until the action leaves Connecting1; then continues it and establishes the stream
  // (or cancels it). Stops resending once the stream is Closed.
  static asio::awaitable<void> wait_reverse(StreamContainerPtr stream, std::shared_ptr<cs::AcceptReverseTcpStream> action,
                                            protocol::TcpSynConnection syn);
  // The same over any action (tests drive it with their own).
  static asio::awaitable<void> wait_reverse_action(StreamContainerPtr stream,
                                                   std::shared_ptr<cs::StreamBuildAction> action,
                                                   protocol::TcpSynConnection syn);

  const Endpoint& local() const { return local_; }

 private:
  uint64_t remote_timestamp_;
  std::shared_ptr<cs::AcceptReverseTcpStream> action_;
  Endpoint local_;
  Endpoint remote_;
};

// Spawns the connect stream builder's build procedure.
class BuilderConnector final : public StreamConnector {
 public:
  explicit BuilderConnector(std::shared_ptr<cs::ConnectStreamBuilder> builder) : builder_(std::move(builder)) {}
  std::string to_string() const override { return {}; }
  void start_connect(const StreamContainerPtr& stream) override;

 private:
  std::shared_ptr<cs::ConnectStreamBuilder> builder_;
};

struct SelectedProvider {
  ConnectorState state;
  std::unique_ptr<StreamConnector> connector;
};
// The connector for `route`: a TCP tunnel whose remote port is 0 cannot be dialled and
// gives the reverse connector (its action is created and started here).
SelectedProvider select_provider(const StreamContainerPtr& stream, StreamRoute route);

// The route step of a connecting stream over `container` (`TunnelContainer::stream_route`
// with a new connect stream builder as the candidate).
asio::awaitable<Result<StreamRoute>> connect_stream(std::shared_ptr<tunnel::TunnelContainer> container,
                                                    tunnel::builder::BuildTunnelParams params,
                                                    StreamContainerPtr stream);

// Drives a TCP or package action to its end: waits until it leaves Connecting1
// (anything but PreEstablish cancels the stream with ErrorState "action not pre
// establish"), continues it (an error cancels the stream) and establishes the stream
// with the `ProviderSpec` it yields (that error is only logged).
asio::awaitable<void> connect_task(std::shared_ptr<cs::StreamBuildAction> action, StreamContainerPtr stream);

// ---- accept side ----

// The accepting stream's builder: an AcceptStreamBuilder of the stack.
AcceptingBuilder make_accepting_builder(const StreamContainerPtr& stream,
                                        const std::shared_ptr<tunnel::TunnelContainer>& tunnel);

}  // namespace quil_zav::stream
