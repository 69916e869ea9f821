#pragma once
// `AddressBudget`: what the node may send to an address the key's holder has not proven.
//
// A box under a known session key proves nothing about where it came from: a copy
// captured on the wire decrypts as well when it is sent again with any source address
// written in front of it. An address is proven once its remote answered there (the
// PingTunnelResp to our path-check ping, or an Exchange the interfaces admitted, which
// makes a tunnel); until then it may be anyone's, and what the node sends there, our
// path-check ping and our answer to a PingTunnel from there, is bounded two ways:
//
//  - per address: no more bytes than arrived from it (a factor of 1). Every box or raw
//    datagram from an unproven address adds its length to the address's credit, every
//    send there takes its own length from it; a send the credit does not cover is not
//    made. The credit of the `unproven_addresses` addresses heard from most lately is
//    kept; an older one is forgotten (which only makes the rule stricter).
//  - in all: one token bucket for every unproven address together, `unproven_send_burst`
//    bytes that refill at `unproven_send_rate` bytes a second (the transport's monotonic
//    clock), so however many addresses a stranger writes into its datagrams, what the
//    node sends towards them stays within that rate.
// A refused send writes a line through the node's shared log limiter: at debug when the
// address's own credit is short (a ping answered uses what the ping brought), at info
// when the node's rate is spent (a flood).
//
// A path check of our own still goes out: the box that made us ping (a SynTunnel, a
// stream's package, raw data) is larger than the ping. So does the answer to the
// remote's own path check: its PingTunnel is as large as our PingTunnelResp.
//
// Shown by tunnel_manager_test (`AddressBudget.*`), stack_hostile_test
// (`StackHostileClock.ReplayedPingsFromForgedAddressesGetNoMoreThanTheySent`; the honest
// side in `StackHostile.ANewEndpointOfAKnownPeerIsTakenOnceThePeerAnswersThere` and
// `StackHostileClock.AReplayedSynTunnelAfterRecycleCreatesNoContainerUntilThePeerAnswers`)
// and, between two processes, netns_peers_test
// (`NetnsPeers.ReplayedPingsReflectNoMoreThanTheBudget`).
//
// A leaf lock of its own.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "quil_base/base/endpoint.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/types/log_limit.h"
#include "quil_base/async/timer.h"

namespace quil_zav::interface {
class UdpInterface;
}

namespace quil_zav::tunnel {

using quil_base::base::Endpoint;

struct TunnelConfig;

class AddressBudget {
 public:
  struct Config {
    uint64_t burst = 8192;
    uint64_t rate = 2048;  // bytes a second
    size_t addresses = 1024;
  };

  // The budget of the tunnel group `config`.
  static Config of(const TunnelConfig& config);

  AddressBudget(Config config, std::shared_ptr<types::LogLimiter> log_limit);
  AddressBudget(const AddressBudget&) = delete;
  AddressBudget& operator=(const AddressBudget&) = delete;

  // `bytes` arrived from the unproven `from`.
  void received(const Endpoint& from, size_t bytes);
  // Takes `bytes` for a send of `what` to the unproven `to`; false, and nothing taken,
  // when `to`'s credit or the bucket does not cover them.
  bool spend(const Endpoint& to, size_t bytes, std::string_view what);
  // `at` was proven: its credit is no longer needed.
  void forget(const Endpoint& at);

  // Encodes `box` and sends it to the unproven `to` when the budget covers it. False
  // when it was refused or could not be encoded or sent.
  bool send_box(interface::UdpInterface& iface, const protocol::PackageBox& box, const Endpoint& to,
                std::string_view what);

  // The bytes a box came in: its datagram's length, or for a box made here the length
  // it encodes to.
  static size_t size_of(const protocol::PackageBox& box);

  uint64_t credit(const Endpoint& of) const;
  size_t address_count() const;

 private:
  struct Credit {
    uint64_t bytes = 0;
    std::list<Endpoint>::iterator order;
  };
  void refill(quil_base::async::MonoTime now);

  const Config config_;
  const std::shared_ptr<types::LogLimiter> log_limit_;
  mutable std::mutex mu_;
  std::map<Endpoint, Credit> credits_;
  std::list<Endpoint> order_;  // the address heard from longest ago first
  double tokens_;
  quil_base::async::MonoTime filled_;
};

}  // namespace quil_zav::tunnel
