/*
 * Keeps two short lists behind one mutex: endpoint pairs waiting for a ping to be answered, and
 * SynTunnels already taken. A pair enters through `probe`, which hands the caller an id but sends
 * nothing itself; the caller reports a ping that did not go out with `unping`. `answered` ends the
 * probe and gives back its box. The SynTunnel side is split too: `syn` only looks, and `took_syn`
 * records.
 */
#include "quil_zav/tunnel/path_check.h"

#include <algorithm>
#include <array>

#include "quil_base/crypto/openssl_util.h"

namespace quil_zav::tunnel {
namespace path_check {

// A ping id no one can guess; never 0 (a ping a peer may send without an id).
uint32_t ping_id() {
  for (;;) {
    std::array<uint8_t, 4> b{};
    quil_base::crypto::detail::secure_random(b);
    const uint32_t id = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if (id != 0) return id;
  }
}

}  // namespace path_check

const protocol::SynTunnel* first_syn(const protocol::PackageBox& box) {
  for (const auto& p : box.packages_after_exchange())
    if (p.is<protocol::SynTunnel>()) return &p.as_ref<protocol::SynTunnel>();
  return nullptr;
}

PathCheck::Syn PathCheck::syn(const protocol::SynTunnel& syn, const Endpoint& from) const {
  std::lock_guard l(mu_);
  // With sequence 7 taken from A, the same sequence and send time gives Resend from A and Replay
  // from B. Once pushed out by `config_.syns` newer entries, it counts as New again.
  for (const auto& s : syns_)
    if (s.sequence == syn.sequence.value && s.send_time == syn.send_time) return s.from == from ? Syn::Resend : Syn::Replay;
  return Syn::New;
}

void PathCheck::took_syn(const protocol::SynTunnel& syn, const Endpoint& from) {
  std::lock_guard l(mu_);
  for (const auto& s : syns_)
    if (s.sequence == syn.sequence.value && s.send_time == syn.send_time) return;
  // With a limit of 0 the loop below would pop from an empty deque.
  if (config_.syns == 0) return;
  while (syns_.size() >= config_.syns) syns_.pop_front();
  syns_.push_back(SeenSyn{syn.sequence.value, syn.send_time, from});
}

std::optional<uint32_t> PathCheck::probe(const EndpointPair& pair, std::optional<protocol::PackageBox> held) {
  const auto now = quil_base::async::mono_now();
  std::lock_guard l(mu_);
  const auto recent = [&](const Probe& p) { return !p.unpinged && now - p.pinged < config_.ping_gap; };
  auto it = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.pair == pair; });
  if (it != probes_.end()) {
    // The newest box wins even when no ping is due; a call without a box leaves the old one.
    if (held) it->held = std::move(held);
    if (recent(*it)) return std::nullopt;
    // Pinged again under the same id: a late answer to the first ping still counts.
    Probe p = std::move(*it);
    probes_.erase(it);
    p.pinged = now;
    p.unpinged = false;
    probes_.push_back(std::move(p));
    return probes_.back().id;
  }
  if (config_.probes == 0) return std::nullopt;
  if (probes_.size() >= config_.probes) {
    // The front has the oldest ping, so if it is recent, no other probe can be replaced. With 64
    // probes all pinged within the gap, a 65th pair is turned away.
    if (recent(probes_.front())) return std::nullopt;
    probes_.pop_front();
  }
  probes_.push_back(Probe{pair, path_check::ping_id(), now, false, std::move(held)});
  return probes_.back().id;
}

std::optional<ProvenPath> PathCheck::answered(const EndpointPair& pair, uint32_t id) {
  std::lock_guard l(mu_);
  auto it = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.pair == pair; });
  // A wrong id leaves the probe waiting; a right one works once, since the probe is then erased.
  if (it == probes_.end() || it->id != id) return std::nullopt;
  ProvenPath proven{std::move(it->held)};
  probes_.erase(it);
  return proven;
}

void PathCheck::unping(const EndpointPair& pair) {
  std::lock_guard l(mu_);
  auto it = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.pair == pair; });
  if (it == probes_.end()) return;
  // First in the order of pings: the probe a full table gives up first.
  Probe p = std::move(*it);
  probes_.erase(it);
  p.unpinged = true;
  probes_.push_front(std::move(p));
}

size_t PathCheck::probe_count() const {
  std::lock_guard l(mu_);
  return probes_.size();
}

}  // namespace quil_zav::tunnel
