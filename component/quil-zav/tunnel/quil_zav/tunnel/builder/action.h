#pragma once
// What every tunnel and stream builder shares: the build parameters a caller hands in,
// the builder state, and the interfaces through which a container talks to the builder
// in charge of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/types.h"

namespace quil_zav::tunnel::builder {

using quil_base::Result;
using quil_base::objects::Device;
using quil_base::objects::DeviceDesc;
using quil_base::objects::DeviceId;

// How to reach a remote device.
struct BuildTunnelParams {
  // The remote's descriptor; its device id is computed from it.
  DeviceDesc remote_identity;
  // SN nodes through which the caller expects the remote to be reachable.
  std::optional<std::vector<DeviceId>> remote_sn{};
  // The remote's whole device object, when the caller has it.
  std::optional<Device> remote_desc{};

  Result<DeviceId> remote_id() const { return quil_base::objects::object_impl::device_id(remote_identity); }
  // "BuildTunnelParams{remote_sn: None, remote_desc:false}",
  // "BuildTunnelParams{remote_sn: Some([<id>, <id>]), remote_desc:true}"
  std::string to_string() const;
};

// 0 Connecting (at work), 1 Establish (succeeded), 2 Closed (failed). Only Connecting
// is left, and only once.
enum class TunnelBuilderState : uint8_t { Connecting = 0, Establish = 1, Closed = 2 };
// "Connecting", "Establish", "Closed".
std::string_view to_string(TunnelBuilderState s);

// The proxy answers of a build; every builder kind takes them.
class AckProxyHandler {
 public:
  virtual ~AckProxyHandler() = default;
  // While Connecting with a proxy builder: its answer; otherwise ErrorState
  // "proxy builder not exists".
  virtual Result<void> on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) = 0;
};

// The builder in charge of a connecting container, of any of the four kinds.
class TunnelBuilder : public AckProxyHandler {
 public:
  // The sequence the builder put into its SynTunnel or stream; fixed at creation.
  virtual TempSeq sequence() const = 0;
  virtual TunnelBuilderState state() const = 0;
  // Success once Establish, Failed "builder failed" once Closed; waits while Connecting.
  // A builder dropped while Connecting releases its waiters (they see Closed).
  virtual asio::awaitable<Result<void>> wait_establish() = 0;
  // The display form, e.g. "ConnectTunnelBuilder{tunnel:<container>}".
  virtual std::string to_string() const = 0;
};

// The connect builders (tunnel and stream) also take the SnCalled that reaches their
// container while they are in charge. Never waits.
class SnCalledHandler {
 public:
  virtual ~SnCalledHandler() = default;
  virtual Result<void> on_sn_called(const protocol::SnCalled& called) = 0;
};

}  // namespace quil_zav::tunnel::builder
