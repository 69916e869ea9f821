/*
 * Remembers one connect as a weak builder reference, a sequence and a few keys, and matches boxes
 * against it. One mutex covers all three, so answers never compares a box with a half-replaced
 * registration.
 */
#include "quil_zav/tunnel/live_connect.h"

#include <algorithm>

namespace quil_zav::tunnel {
namespace live_connect {

// Keys one connect registers (a key made again after a reset of the remote's keys).
constexpr size_t kKeys = 4;

}  // namespace live_connect

std::optional<uint32_t> LiveConnect::echoed_sequence(const protocol::PackageBox& box) {
  for (const auto& p : box.packages_after_exchange()) {
    if (p.is<protocol::SynTunnel>()) return p.as_ref<protocol::SynTunnel>().sequence.value;
    if (p.is<protocol::AckTunnel>()) return p.as_ref<protocol::AckTunnel>().sequence.value;
  }
  return std::nullopt;
}

void LiveConnect::expect(const std::shared_ptr<builder::TunnelBuilder>& builder,
                         const protocol::PackageBox& first_box) {
  const auto seq = echoed_sequence(first_box);
  if (!builder || !seq) return;
  std::lock_guard l(mu_);
  // A new sequence from the same builder also starts over, so the keys kept belong to the current
  // sequence.
  if (builder_.lock() != builder || sequence_ != *seq) {
    builder_ = builder;
    sequence_ = *seq;
    keys_.clear();
  }
  if (std::find(keys_.begin(), keys_.end(), first_box.key()) != keys_.end()) return;
  // The oldest key goes first: a fifth distinct key drops the first.
  if (keys_.size() >= live_connect::kKeys) keys_.erase(keys_.begin());
  keys_.push_back(first_box.key());
}

std::shared_ptr<builder::TunnelBuilder> LiveConnect::registered() const {
  std::lock_guard l(mu_);
  return builder_.lock();
}

bool LiveConnect::answers(const std::shared_ptr<builder::TunnelBuilder>& in_charge,
                          const protocol::PackageBox& box) const {
  // Without this, a null in_charge would equal the null that an expired builder_ locks to.
  if (!in_charge) return false;
  const auto seq = echoed_sequence(box);
  if (!seq) return false;
  std::lock_guard l(mu_);
  return builder_.lock() == in_charge && sequence_ == *seq &&
         std::find(keys_.begin(), keys_.end(), box.key()) != keys_.end();
}

}  // namespace quil_zav::tunnel
