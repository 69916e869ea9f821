#pragma once
// A proxy node for tests, on a real UdpInterface: it answers a SynProxy with an
// AckProxy for the same sequence and target, under the key the request came with,
// naming its own endpoint as the proxy endpoint (or, with `refuse`, an error).
//
// Started relaying (`FakePn::start(me, true)`), it names instead a relay port of the
// pair of devices (the caller and the device its SynProxy names; one port per pair),
// and forwards every datagram that reaches that port from one of them to the other, at
// the address each sent its SynProxy from (from the moment its AckProxy went out).
// Datagrams from anyone else, or from one side while the other has not asked yet, are
// dropped. It never opens what it relays.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "iface_support.h"
#include "process_quiet.h"
#include "quil_zav/interface/udp.h"

namespace iface_test {
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::PackageBox;

// A socket of `type` bound on 127.0.0.1, port chosen by the system (written to `port`).
int bound_loopback_socket(int type, uint16_t& port);

// A port on 127.0.0.1 held by a socket of `type` while this lives (bound, never
// listening or read): a TCP one refuses every connect; a UDP one is a port no one else
// takes.
struct HeldLoopbackPort {
  explicit HeldLoopbackPort(int type) : fd(bound_loopback_socket(type, port)) {}
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  uint16_t port = 0;
  int fd = -1;
};

// One relay port between two devices.
class PnRelayLink {
 public:
  PnRelayLink(DeviceId first, DeviceId second);
  ~PnRelayLink();
  PnRelayLink(const PnRelayLink&) = delete;
  PnRelayLink& operator=(const PnRelayLink&) = delete;

  uint16_t port() const { return port_; }
  // The address `device` (one of the pair) sends from and is sent to.
  void set_address(const DeviceId& device, const Endpoint& at);
  // Datagrams forwarded from `device` to the other side.
  uint64_t forwarded_from(const DeviceId& device) const;
  uint64_t dropped() const { return dropped_.load(); }

 private:
  static bool same(const sockaddr_in& x, const sockaddr_in& y);
  void run();

  const DeviceId ids_[2];
  mutable std::mutex mu_;
  std::optional<sockaddr_in> addr_[2];
  uint64_t forwarded_[2] = {0, 0};
  std::atomic<uint64_t> dropped_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakePn : public FakeHost {
 public:
  explicit FakePn(const Identity& me) : FakeHost(me), me_(me) {}
  static std::shared_ptr<FakePn> start(const Identity& me, bool relaying = false);
  ~FakePn() override { stop(); }
  // Stops receiving; called by the test's thread so the receive thread is never the one
  // that drops the last handle (and would join itself). Idempotent.
  void stop();
  Endpoint reach() const;
  // The PN's device as a stack caches it: signed, its command endpoint first.
  Device device() const;
  // The relay between `x` and `y` once either asked for it.
  std::shared_ptr<PnRelayLink> link(const DeviceId& x, const DeviceId& y) const;

  // Ends every relay (their ports close); the next SynProxy of a pair opens a new one.
  void drop_links();

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                             const Endpoint& from) override;

  std::atomic<bool> refuse{false};
  std::atomic<int> requests{0};

 private:
  static std::pair<DeviceId, DeviceId> pair_key(const DeviceId& x, const DeviceId& y);
  std::shared_ptr<PnRelayLink> link_for(const DeviceId& x, const DeviceId& y);

  Identity me_;
  bool relaying_ = false;
  std::shared_ptr<quil_zav::interface::UdpInterface> iface_;
  uint16_t bound_port_ = 0;
  mutable std::mutex links_mu_;
  std::map<std::pair<DeviceId, DeviceId>, std::shared_ptr<PnRelayLink>> links_;
};

}  // namespace iface_test
