#pragma once
// `ExchangeRecord`: the freshness and replay rule for Exchanges that arrive from the
// network. An Exchange whose send time lies outside a window around node time is
// refused; within the window one Exchange (known by its sign hash, which covers its
// sequence, receiver, send time and key block) opens at most one tunnel endpoint: the
// remote address it first came from. A sender that re-sends its first box from the
// same address passes again; the same Exchange from any other address is a replay.
//
// The record is bounded: entries leave once no copy of their Exchange can be fresh
// any more. A live entry is never pushed out: while the record holds its cap of live
// Exchanges, new ones are refused (a flood of signed Exchanges can delay new tunnels,
// never let a replay through).
//
// The window is at least the clock offset at which the key store still recognises a
// peer's mix hashes: a peer whose clock is that far off opens a tunnel as it would
// without the record.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "quil_base/base/endpoint.h"
#include "quil_base/crypto/hash.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/types/log_limit.h"
#include "quil_zav/types/timer.h"

namespace quil_zav::interface {

class ExchangeRecord {
 public:
  struct Config {
    // How far an Exchange's send time may lie from node time, either way.
    std::chrono::nanoseconds window = history::kAcceptedClockOffset;
    // Exchanges kept at most.
    size_t capacity = 65536;
  };

  enum class Verdict : uint8_t {
    // Not seen yet (or seen from this address): go on.
    Pass,
    // Send time outside the window.
    Stale,
    // Seen from another address.
    Replay,
    // New, and the record is full of live Exchanges.
    Full,
  };
  struct Check {
    Verdict verdict = Verdict::Pass;
    // For a replay: true the first time this Exchange is refused, so it is logged once.
    bool first_refusal = false;
    // For a replay: the address the Exchange belongs to.
    quil_base::base::Endpoint owner{};
  };

  explicit ExchangeRecord(Config config) : config_(config) {}
  ExchangeRecord(const ExchangeRecord&) = delete;
  ExchangeRecord& operator=(const ExchangeRecord&) = delete;

  // Before the signature check: refuses a stale Exchange and a replay; records nothing,
  // so an Exchange whose signature then fails cannot claim an address.
  Check check(const protocol::Exchange& exchange, const quil_base::base::Endpoint& from);
  // After the signature verified: records the Exchange for `from`, unless another
  // address took it meanwhile (then the verdict is Replay).
  Check admit(const protocol::Exchange& exchange, const quil_base::base::Endpoint& from);

  // True for Pass. Otherwise writes why `exchange` from `from` is dropped (`who` starts
  // the line; stale and full refusals through `limit`, a replay once) and returns false.
  bool accepts(const Check& c, const protocol::Exchange& exchange, const quil_base::base::Endpoint& from,
               std::string_view who, types::LogLimiter& limit) const;

  bool fresh(uint64_t send_time) const;
  size_t size() const;
  const Config& config() const { return config_; }

 private:
  struct Entry {
    quil_base::base::Endpoint from;
    bool refused = false;
  };
  Check look(const quil_base::crypto::HashValue& hash, const protocol::Exchange& exchange,
             const quil_base::base::Endpoint& from, bool record);
  void expire(types::MonoTime now);

  const Config config_;
  mutable std::mutex mu_;
  std::map<quil_base::crypto::HashValue, Entry> entries_;
  // Insertion order, for expiry and the cap.
  std::deque<std::pair<types::MonoTime, quil_base::crypto::HashValue>> order_;
};

}  // namespace quil_zav::interface
