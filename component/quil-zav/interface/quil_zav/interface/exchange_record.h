#pragma once
// `ExchangeRecord`: the freshness and replay rule for the Exchanges that lead first boxes
// from the network, on UDP (every interface of a stack) and on TCP (the first box of an
// accepted connection) alike: one record per stack serves both. SN boxes are left out (the
// SN call client's Exchanges carry no send time), and a first box under a key the node
// knows already carries no Exchange and meets no record here. The rules, and the tests
// that show them:
//
// Fresh. An Exchange whose send time lies further than `window` from node time, either
// way, is refused (Stale) before anything else. The window is at least the clock offset at
// which the key store still recognises a peer's mix hashes, so a peer whose clock is that
// far off opens a tunnel as it would without the record.
//   UdpHostile.ExchangeOutsideTheTimeWindowIsRefused
//
// One Exchange, one connect. Within the window an Exchange (known by its sender and its
// sign hash, which covers its sequence, receiver, send time and key block: another
// device's Exchange with the same hash is another Exchange) belongs to the source endpoint
// it first came from: the sender's resends from there pass again, a copy from any other
// endpoint is a replay (Replay; logged once per Exchange). A builder sends its one first
// box on all its endpoint pairs at once, so a copy is one connect, not a replay, when it
// comes within `road_span` of the first arrival, on a road no source of the Exchange took
// yet, and the Exchange has fewer than `roads` sources. A road is the protocol, the
// source's IP address and the local endpoint it reached: a builder's pairs differ in one
// of them (its interfaces, UDP and TCP, our endpoints, a relay), while a copy from another
// port of the same address to the same endpoint is a replay, however soon it comes.
//   ExchangeRecord.OneExchangeOpensABuildersSeveralRoads
//   StackHostile.OneFirstBoxOnSeveralPairsOpensEachOfThem
//   UdpHostile.ReplayedFirstBoxFromOtherSocketsIsDroppedAndResendsPass
//   StackHostile.ReplaysFromManyPortsOpenNoSecondTunnel
//   StackHostile.ACapturedTcpFirstBoxIsRefusedOnEveryOtherConnection
// What a copy on another road can make the node send is bounded by what the node sends
// to an address not yet proven, and the bound on roads bounds how many such addresses one
// captured box names.
//
// What it holds. Per Exchange: its sender device, send time, first arrival and sources.
// Per sender device: a horizon, the newest send time of its Exchanges that the record no
// longer holds. An Exchange the record does not hold is refused (Behind) when its send time
// is not after its sender's horizon, or, for a sender the record holds nothing of, not
// after the record's own horizon (the newest horizon of the senders it let go). Everything
// else that is fresh is taken. So nothing the record let go can pass again, and what a
// horizon refuses is only its own sender's older Exchanges, or the record's older ones.
//
// Time. Entries are judged in node time, the time their send times are in: an entry is
// let go only once its send time lies more than a window behind node time, and its sender's
// horizon then covers it. A wall clock stepped back by any amount brings no Exchange back:
// held ones are still held, let-go ones are behind a horizon.
//   ExchangeRecord.EntriesOutliveABackwardClockStep
//   UdpHostile.ReplayAfterTheClockStepsBackIsRefused
//
// Full. The record holds at most `capacity` Exchanges and as many senders; it never
// refuses a fresh Exchange for want of room. One Exchange more lets go of the oldest
// Exchange of the sender that holds the most (ties: the one whose oldest is oldest), which
// raises that sender's horizon alone: a flood from one identity, or from many, moves the
// horizons of the flooding devices and leaves room for every other. One sender more lets
// go of the sender holding no Exchange with the oldest horizon, which raises the record's
// horizon to it: only a flood of more than `capacity` distinct devices, each signing, within
// one window moves what a device new to the record must be newer than (with send times
// signed ahead, by up to a window: then such a device waits for node time to pass it).
//   ExchangeRecord.FloodsLeaveRoomForANewPeerAndRefuseEveryReplay
//   StackRecordFlood.ARealPeerConnectsAtOnceAfterARecordFlood
//   RecordFloodPeers.ARecordFloodFromAnotherProcessLeavesARealPeersConnect
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/crypto/hash.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/types/log_limit.h"
#include "quil_base/async/timer.h"

namespace quil_zav::interface {

class ExchangeRecord {
 public:
  struct Config {
    // How far an Exchange's send time may lie from node time, either way.
    std::chrono::nanoseconds window = history::kAcceptedClockOffset;
    // Exchanges held at most, and sender devices held at most.
    size_t capacity = 65536;
    // Roads one Exchange may open: a builder dual-homed on UDP reaching two endpoints of
    // ours through address translation, with three TCP pairs and a relay, needs eight.
    size_t roads = 8;
    // After the first arrival of an Exchange, how long a copy on another road is one
    // connect: a builder's pairs all start within its build time-out (5 s), twice that
    // for the paths' delays.
    std::chrono::nanoseconds road_span = std::chrono::seconds(10);
  };

  enum class Verdict : uint8_t {
    // Not seen yet, seen from this source, or the same connect on another road: go on.
    Pass,
    // Send time outside the window.
    Stale,
    // Seen from another source.
    Replay,
    // Not held, and not newer than its sender's horizon (or the record's).
    Behind,
  };
  struct Check {
    Verdict verdict = Verdict::Pass;
    // For a replay: true the first time this Exchange is refused, so it is logged once.
    bool first_refusal = false;
    // For a replay: the source the Exchange belongs to.
    quil_base::base::Endpoint owner{};
    // For Behind: the horizon it is not newer than.
    uint64_t horizon = 0;
  };

  explicit ExchangeRecord(Config config) : config_(config) {}
  ExchangeRecord(const ExchangeRecord&) = delete;
  ExchangeRecord& operator=(const ExchangeRecord&) = delete;

  // `from` is the source endpoint, `to` the local endpoint the first box reached.
  // Before the signature check: refuses a stale Exchange, a replay and one behind a
  // horizon; records nothing, so an Exchange whose signature then fails claims nothing.
  Check check(const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
              const quil_base::base::Endpoint& to);
  // After the signature verified: records the Exchange for `from`, unless the check no
  // longer passes (another source took it meanwhile).
  Check admit(const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
              const quil_base::base::Endpoint& to);

  // True for Pass. Otherwise writes why `exchange` from `from` is dropped (`who` starts
  // the line; stale and behind refusals through `limit`, a replay once) and returns false.
  bool accepts(const Check& c, const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
               std::string_view who, types::LogLimiter& limit) const;

  bool fresh(uint64_t send_time) const;
  // Exchanges held.
  size_t size() const;
  // Sender devices held (with Exchanges or a horizon only).
  size_t senders() const;
  // What a device the record holds nothing of must be newer than (0: anything).
  uint64_t horizon() const;
  const Config& config() const { return config_; }

 private:
  using Key = quil_base::crypto::HashValue;
  using DeviceId = quil_base::objects::DeviceId;
  struct Source {
    quil_base::base::Endpoint from;
    quil_base::base::Endpoint to;
  };
  struct Entry {
    DeviceId sender;
    uint64_t send_time = 0;
    quil_base::async::MonoTime first_seen{};
    std::vector<Source> sources;
    bool refused = false;
  };
  struct Sender {
    uint64_t horizon = 0;
    // Its Exchanges held, oldest first.
    std::set<std::pair<uint64_t, Key>> held;
  };
  // A sender's place in the order of who gives way first: most held, then oldest first
  // (its oldest send time inverted, so that the greatest key gives way).
  using Share = std::tuple<size_t, uint64_t, DeviceId>;

  Check look(const Key& key, const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
             const quil_base::base::Endpoint& to, bool record);
  void expire(uint64_t node_now);
  void let_go(Key key);
  void make_room();
  void unlist(const DeviceId& id, const Sender& s);
  void list(const DeviceId& id, const Sender& s);

  const Config config_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::map<DeviceId, Sender> senders_;
  // Every held Exchange by send time, for letting go of those behind the window.
  std::set<std::pair<uint64_t, Key>> by_time_;
  // Senders holding Exchanges, in the order of who gives way first (the last).
  std::set<Share> by_share_;
  // Senders holding no Exchange, by horizon.
  std::set<std::pair<uint64_t, DeviceId>> idle_;
  uint64_t horizon_ = 0;
};

}  // namespace quil_zav::interface
