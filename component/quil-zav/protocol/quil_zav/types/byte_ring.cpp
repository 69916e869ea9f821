/*
 * Passes bytes from one writer to one reader through a fixed circular buffer without a lock. Both
 * handles share one block, and its two running counters say which bytes are readable and which are
 * free. The writer copies into free space first and publishes by moving `tail` in `commit`; the
 * reader copies out first and then gives the space back by moving `head`. Bytes may also be placed
 * beyond the written end in any order, and the reader sees none of them until a commit covers
 * them.
 */
#include "quil_zav/types/byte_ring.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quil_zav::types {

// `head` counts bytes ever read, `tail` bytes ever written; both only grow. The writer
// alone stores `tail`, the reader alone stores `head`; release/acquire pairs publish the
// bytes between them.
struct ByteRing::Shared {
  explicit Shared(size_t cap) : capacity(cap), data(new uint8_t[cap]) {}
  const size_t capacity;
  std::unique_ptr<uint8_t[]> data;
  // Separate 64-byte alignment keeps the two counters apart, so one side's stores do not keep
  // invalidating the cache line the other side writes.
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) std::atomic<uint64_t> tail{0};
};

std::pair<ByteRing::Writer, ByteRing::Reader> ByteRing::make(size_t capacity) {
  // A capacity of 0 becomes 1, since positions are taken modulo the capacity.
  auto s = std::make_shared<Shared>(std::max<size_t>(capacity, 1));
  return {Writer(s), Reader(s)};
}

bool ByteRing::Writer::try_write(std::span<const uint8_t> in) {
  return write_ahead(0, in) && commit(in.size());
}

namespace types_byte_ring {
namespace {
// The ring position `offset` bytes past the written end, when [offset, offset + len)
// lies within the free space.
std::optional<size_t> ahead_pos(const ByteRing::Shared& s, size_t offset, size_t len) {
  const uint64_t tail = s.tail.load(std::memory_order_relaxed);
  // Pairs with the release store in `take`: space counted as free here has already been copied out
  // by the reader.
  const uint64_t head = s.head.load(std::memory_order_acquire);
  const size_t free = s.capacity - static_cast<size_t>(tail - head);
  // Compared in two steps because `offset + len` could overflow. With capacity 8, head 5 and tail
  // 10, 3 bytes are free: offset 1 with length 2 fits and starts at 11 % 8 = 3, while length 3 is
  // refused.
  if (offset > free || len > free - offset) return std::nullopt;
  return static_cast<size_t>((tail + offset) % s.capacity);
}
}  // namespace
}  // namespace types_byte_ring

bool ByteRing::Writer::write_ahead(size_t offset, std::span<const uint8_t> in) {
  if (!shared_) return false;
  auto& s = *shared_;
  const auto pos = types_byte_ring::ahead_pos(s, offset, in.size());
  if (!pos) return false;
  if (in.empty()) return true;
  // A run crossing the end of the buffer is split: with capacity 8, 5 bytes at position 6 go to
  // 6..7 and then 0..2.
  const size_t first = std::min(in.size(), s.capacity - *pos);
  std::memcpy(s.data.get() + *pos, in.data(), first);
  if (first < in.size()) std::memcpy(s.data.get(), in.data() + first, in.size() - first);
  return true;
}

bool ByteRing::Writer::peek_ahead(size_t offset, std::span<uint8_t> out) const {
  if (!shared_) return false;
  const auto& s = *shared_;
  const auto pos = types_byte_ring::ahead_pos(s, offset, out.size());
  if (!pos) return false;
  if (out.empty()) return true;
  const size_t first = std::min(out.size(), s.capacity - *pos);
  std::memcpy(out.data(), s.data.get() + *pos, first);
  if (first < out.size()) std::memcpy(out.data() + first, s.data.get(), out.size() - first);
  return true;
}

bool ByteRing::Writer::commit(size_t n) {
  if (!shared_) return false;
  auto& s = *shared_;
  const uint64_t tail = s.tail.load(std::memory_order_relaxed);
  const uint64_t head = s.head.load(std::memory_order_acquire);
  if (n > s.capacity - static_cast<size_t>(tail - head)) return false;
  // Publishes the next `n` bytes whatever they hold, so the caller must have filled them all
  // beforehand.
  s.tail.store(tail + n, std::memory_order_release);
  return true;
}

size_t ByteRing::Writer::free_space() const {
  if (!shared_) return 0;
  const uint64_t tail = shared_->tail.load(std::memory_order_relaxed);
  const uint64_t head = shared_->head.load(std::memory_order_acquire);
  return shared_->capacity - static_cast<size_t>(tail - head);
}

size_t ByteRing::Writer::capacity() const { return shared_ ? shared_->capacity : 0; }

namespace types_byte_ring {
namespace {
size_t take(ByteRing::Shared& s, std::span<uint8_t> out, uint64_t head) {
  const size_t pos = static_cast<size_t>(head % s.capacity);
  const size_t first = std::min(out.size(), s.capacity - pos);
  std::memcpy(out.data(), s.data.get() + pos, first);
  if (first < out.size()) std::memcpy(out.data() + first, s.data.get(), out.size() - first);
  // Stored only after the copy; earlier, the writer could overwrite bytes still being read.
  s.head.store(head + out.size(), std::memory_order_release);
  return out.size();
}
}  // namespace
}  // namespace types_byte_ring

bool ByteRing::Reader::try_read_exact(std::span<uint8_t> out) {
  if (!shared_) return false;
  auto& s = *shared_;
  const uint64_t head = s.head.load(std::memory_order_relaxed);
  const uint64_t tail = s.tail.load(std::memory_order_acquire);
  // All or nothing: on a shortfall `head` stays put and the bytes remain for a later read.
  if (static_cast<size_t>(tail - head) < out.size()) return false;
  if (out.empty()) return true;
  types_byte_ring::take(s, out, head);
  return true;
}

size_t ByteRing::Reader::read_some(std::span<uint8_t> out) {
  if (!shared_) return 0;
  auto& s = *shared_;
  const uint64_t head = s.head.load(std::memory_order_relaxed);
  const uint64_t tail = s.tail.load(std::memory_order_acquire);
  const size_t n = std::min(out.size(), static_cast<size_t>(tail - head));
  if (n == 0) return 0;
  return types_byte_ring::take(s, out.first(n), head);
}

size_t ByteRing::Reader::readable() const {
  if (!shared_) return 0;
  const uint64_t head = shared_->head.load(std::memory_order_relaxed);
  const uint64_t tail = shared_->tail.load(std::memory_order_acquire);
  return static_cast<size_t>(tail - head);
}

size_t ByteRing::Reader::capacity() const { return shared_ ? shared_->capacity : 0; }

}  // namespace quil_zav::types
