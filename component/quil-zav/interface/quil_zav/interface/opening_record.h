#pragma once
// `OpeningRecord`: what a remote may open with a box under a session key it already
// shares with this node. Such a box carries no Exchange, so the Exchange record says
// nothing about it, and a copy captured on the wire decrypts as well from a stranger as
// from the key's holder. An opening (a SynTunnel on an accepted TCP connection, the first
// package of a stream) is known by its sequence and a tag (the SynTunnel's send time, the
// stream's session id at its sender) and carries the node time it was sent at. It is
// fresh for its remote when:
//  - its time lies within the window around node time (the offset at which the key
//    store still knows a peer's mix hashes);
//  - its time is later than the remote's floor: the newest time among the openings of
//    the remote that the record has let go, and the horizon of remotes let go whole;
//  - the remote has not used it before.
// A fresh opening is recorded (`admit`); anything else opens nothing.
//
// Bounded: an entry leaves once its time is out of the window (no copy of it is fresh
// any more), and when the remote holds `per_remote` entries or the record `capacity`,
// the oldest by time goes first. Either way its time becomes the remote's floor, so a
// copy stays refused whichever way node time moves later; a remote with no entry left
// goes, and its floor joins the horizon, which only moves forward. A remote's own
// openings carry times of its own clock, later for later ones: what it sends now lies
// above the floors that its older openings made, and a peer whose clock is off by less
// than the window is taken as one that is on time. Only a flood of more openings than
// the record holds within one window moves the horizon close to node time, and then it
// refuses the openings of peers whose clocks lag by more than that.
//
// Shown by `OpeningRecordTest` (interface tests), `TcpReplay` and
// `ManagerRouting.AStreamOpeningReachesTheListenerOnce` (stream tests) and
// `StackHostile.AKnownKeySynTunnelIsTakenOncePerConnection` (stack tests).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/history/keystore.h"

namespace quil_zav::interface {

class OpeningRecord {
 public:
  struct Config {
    std::chrono::nanoseconds window = history::kAcceptedClockOffset;
    // Openings kept per remote, and in all (about 250 bytes each).
    size_t per_remote = 1024;
    size_t capacity = 16384;
  };
  struct Opening {
    uint32_t sequence = 0;
    uint64_t tag = 0;
    // Node time, microseconds.
    uint64_t time = 0;
  };
  enum class Verdict : uint8_t { Fresh, Stale, Old, Seen };

  OpeningRecord() : OpeningRecord(Config{}) {}
  explicit OpeningRecord(Config config) : config_(config) {}
  OpeningRecord(const OpeningRecord&) = delete;
  OpeningRecord& operator=(const OpeningRecord&) = delete;

  // How `opening` of `remote` stands; records nothing.
  Verdict check(const quil_base::objects::DeviceId& remote, const Opening& opening);
  // The same, and a fresh opening is recorded.
  Verdict admit(const quil_base::objects::DeviceId& remote, const Opening& opening);

  size_t size() const;
  size_t remotes() const;
  const Config& config() const { return config_; }

  // "stale", "old", "seen" (empty for Fresh): for log lines.
  static std::string_view text(Verdict v);

 private:
  using Key = std::pair<uint32_t, uint64_t>;
  struct Remote {
    std::map<Key, uint64_t> seen;
    std::multimap<uint64_t, Key> by_time;
    uint64_t floor = 0;
  };
  Verdict judge(const quil_base::objects::DeviceId& remote, const Opening& opening, bool record);
  // Lets the oldest entry of `it` go; the remote goes with its last entry.
  void drop_oldest(std::map<quil_base::objects::DeviceId, Remote>::iterator it);
  void expire(uint64_t now);

  const Config config_;
  mutable std::mutex mu_;
  std::map<quil_base::objects::DeviceId, Remote> remotes_;
  // Every entry by time, for expiry and the cap.
  std::multimap<uint64_t, quil_base::objects::DeviceId> all_;
  uint64_t horizon_ = 0;
  size_t count_ = 0;
};

}  // namespace quil_zav::interface
