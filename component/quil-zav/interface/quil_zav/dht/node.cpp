/*
 * Ranks ids by exclusive-or distance from a target, working out both distances afresh in each
 * comparison.
 */
#include "quil_zav/dht/node.h"

#include <algorithm>

namespace quil_zav::dht {

NodeDistance node_distance(const ObjectId& a, const ObjectId& b) {
  NodeDistance d{};
  const auto x = a.as_slice();
  const auto y = b.as_slice();
  // For example 0x0c against 0x0a gives 0x06; equal ids give all zeros, the smallest distance.
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(x[i] ^ y[i]);
  return d;
}

void sort_by_distance(std::vector<SortEntry>& entries, const DeviceId& target) {
  std::stable_sort(entries.begin(), entries.end(), [&](const SortEntry& x, const SortEntry& y) {
    return node_distance(x.id.object_id(), target.object_id()) < node_distance(y.id.object_id(), target.object_id());
  });
}

}  // namespace quil_zav::dht
