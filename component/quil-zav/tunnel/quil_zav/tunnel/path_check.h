#pragma once
// `PathCheck`: what a tunnel container lets a box under an already known session key do.
// Such a box carries no Exchange, so neither the freshness window nor the replay record
// of the interfaces covers it: a copy captured on the wire decrypts as well from any
// other address as from its sender's.
//
//  - SynTunnels of accepted TCP connections: the last ones taken are remembered with
//    the connection they came on. Each connection brings a SynTunnel of its own, so the
//    same one (sequence and send time) on another connection is a replay. (Over UDP a
//    builder sends one SynTunnel on every path it tries; there the endpoint check below
//    is the rule.)
//  - New endpoints: a box or raw data from an endpoint no tunnel of the remote uses yet
//    opens no tunnel there. The endpoint is kept as a probe (a bounded entry holding the
//    latest box from it) and sent a PingTunnel with an id of its own under the key; only
//    the key's holder can answer it, and the PingTunnelResp with that id proves the
//    endpoint: the tunnel is made then, and the held box handled.
//
// A leaf lock of its own; it calls out to nothing.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "quil_base/base/endpoint.h"
#include "quil_zav/protocol/package_box.h"
#include "quil_zav/tunnel/tunnel.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {

// The box's SynTunnel (the first one behind an optional Exchange), if it has one.
const protocol::SynTunnel* first_syn(const protocol::PackageBox& box);

// A pair proven by the answer to its probe's ping, with the box the probe held until
// then (none when it held nothing).
struct ProvenPath {
  std::optional<protocol::PackageBox> held;
};

class PathCheck {
 public:
  struct Config {
    // Endpoints being proven at once in this table. A container's table serves its one
    // remote; the manager's, for remotes that have no container, is shared by them all.
    size_t probes = 16;
    // Between two pings to one probe; a full table takes a new endpoint only in place of
    // a probe pinged at least this long ago, so pings leave at a bounded rate.
    std::chrono::nanoseconds ping_gap = std::chrono::seconds(1);
    // SynTunnels remembered.
    size_t syns = 32;
  };

  PathCheck() : PathCheck(Config{}) {}
  explicit PathCheck(Config config) : config_(config) {}
  PathCheck(const PathCheck&) = delete;
  PathCheck& operator=(const PathCheck&) = delete;

  enum class Syn : uint8_t { New, Resend, Replay };
  // How a SynTunnel from `from` stands with those taken before.
  Syn syn(const protocol::SynTunnel& syn, const Endpoint& from) const;
  // A SynTunnel from `from` was taken.
  void took_syn(const protocol::SynTunnel& syn, const Endpoint& from);

  // Something under the key came from the unproven `pair`: keeps or refreshes its probe,
  // holding `held` (when given) in place of what it held. The id to ping with when a
  // ping is due; none when the ping went out a moment ago, or the table is full of
  // probes pinged within the gap (then nothing is kept).
  std::optional<uint32_t> probe(const EndpointPair& pair, std::optional<protocol::PackageBox> held);
  // A PingTunnelResp with `id` from `pair`: when it answers the pair's probe, the probe
  // leaves and the pair is proven, with what the probe held; none otherwise.
  std::optional<ProvenPath> answered(const EndpointPair& pair, uint32_t id);
  // The ping `probe` asked for did not go out (the address budget refused it): the
  // probe is due again at the next thing from `pair`.
  void unping(const EndpointPair& pair);

  size_t probe_count() const;

 private:
  struct Probe {
    EndpointPair pair;
    uint32_t id = 0;
    quil_base::async::MonoTime pinged{};
    // Its last ping was not sent: due at once.
    bool unpinged = false;
    std::optional<protocol::PackageBox> held;
  };
  struct SeenSyn {
    uint32_t sequence = 0;
    uint64_t send_time = 0;
    Endpoint from;
  };

  const Config config_;
  mutable std::mutex mu_;
  std::deque<Probe> probes_;  // oldest ping first
  std::deque<SeenSyn> syns_;  // oldest first
};

}  // namespace quil_zav::tunnel
