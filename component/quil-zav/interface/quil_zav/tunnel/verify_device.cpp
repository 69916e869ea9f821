/*
 * Every missing piece (body, signature list, body hash) answers false and one verifying signature
 * is enough, so the timestamp getter may read the body without its own null check once the check
 * has passed.
 */
#include "quil_zav/tunnel/verify_device.h"

namespace quil_zav::tunnel {

bool verify_device(const quil_base::objects::Device& device) {
  if (!device.body) return false;
  const auto& signs = device.signs.body_signs();
  if (!signs || signs->empty()) return false;
  auto hash = device.body->body_hash();
  if (!hash) return false;
  for (const auto& s : *signs)
    if (device.desc.public_key.verify(hash->as_slice(), s)) return true;
  return false;
}

std::optional<uint64_t> verified_update_time(const quil_base::objects::Device& device) {
  if (!verify_device(device)) return std::nullopt;
  return device.body->update_time;
}

}  // namespace quil_zav::tunnel
