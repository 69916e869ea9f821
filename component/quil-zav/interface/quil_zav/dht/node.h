#pragma once
// Node distance: the exclusive-or of two ids, ordered as a 32-byte big-endian number.
// The SN client ranks its SN servers by it, nearest first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_id.h"

namespace quil_zav::dht {

using quil_base::objects::DeviceId;
using quil_base::objects::ObjectId;

// Byte i is a[i] ^ b[i]; compare with the array's own ordering (byte 0 most significant).
using NodeDistance = std::array<uint8_t, ObjectId::kSize>;

NodeDistance node_distance(const ObjectId& a, const ObjectId& b);

// One id to rank, with its position in the caller's list carried along.
struct SortEntry {
  size_t index = 0;
  DeviceId id;
};

// Stable: entries of equal distance (equal ids) keep their order.
void sort_by_distance(std::vector<SortEntry>& entries, const DeviceId& target);

}  // namespace quil_zav::dht
