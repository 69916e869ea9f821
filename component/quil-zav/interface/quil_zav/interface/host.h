#pragma once
// `InterfaceHost`: what the interfaces call upward. The transport stack implements it;
// interfaces hold it weakly and upgrade it per call, never while blocked.
#include <chrono>
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/protocol/package_box.h"

namespace quil_zav::interface {

class UdpInterface;
class AcceptInterface;
class ExchangeRecord;
class OpeningRecord;

using quil_base::base::Endpoint;

class InterfaceHost {
 public:
  virtual ~InterfaceHost() = default;

  // A box received over UDP; one that begins with an Exchange arrives only after the
  // Exchange verified. Called on the receive thread or on the executor.
  virtual quil_base::Result<void> on_udp_package_box(protocol::PackageBox box, std::shared_ptr<UdpInterface> iface,
                                                     const Endpoint& from) = 0;
  // Raw data under a known key: the bytes behind the mix hash. The sender is not
  // authenticated. Called on the receive thread.
  virtual quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                                                  std::shared_ptr<UdpInterface> iface, const Endpoint& from) = 0;
  // An accepted TCP connection with its checked first box. Called on the executor.
  virtual quil_base::Result<void> on_tcp_package_box(std::shared_ptr<AcceptInterface> iface,
                                                     protocol::PackageBox first) = 0;

  virtual history::Keystore keystore() const = 0;
  virtual quil_base::objects::DeviceId local_device_id() const = 0;
  virtual asio::any_io_executor executor() const = 0;
  // How long an accepted connection may take to send its first box.
  virtual std::chrono::milliseconds first_box_timeout() const = 0;
  // The record of Exchanges seen, shared by all interfaces of the host, so that a
  // replay to another of them is caught too. Without one, each interface keeps its own.
  virtual std::shared_ptr<ExchangeRecord> exchange_record() const { return nullptr; }
  // The record of what remotes opened under keys they already share with the host (TCP
  // first boxes without an Exchange), shared by all its listeners. Without one, each
  // listener keeps its own.
  virtual std::shared_ptr<OpeningRecord> opening_record() const { return nullptr; }
};

}  // namespace quil_zav::interface
