/*
 * Makes, copies and gives back shared payload bytes, and decides during decoding whether a payload
 * is a view or a copy. Open PayloadSource objects form a chain per thread: the constructor becomes
 * its head and the destructor restores the one before. SessionPayload::raw_decode reaches that
 * head through take, so sources must end on the thread that opened them, in reverse order of
 * opening.
 */
#include "quil_zav/protocol/payload.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "quil_base/codec/raw.h"

namespace quil_zav::protocol {
namespace payload {
// The innermost open source of this thread.
thread_local PayloadSource* open_source = nullptr;
}  // namespace payload

PayloadBytes::PayloadBytes(std::vector<uint8_t> bytes) {
  // An empty vector that still has capacity gets a buffer too, so release() can hand its storage
  // back.
  if (bytes.empty() && bytes.capacity() == 0) return;
  own_ = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  ptr_ = own_->data();
  len_ = own_->size();
}

PayloadBytes PayloadBytes::view(std::shared_ptr<const void> keeper, std::span<const uint8_t> bytes) {
  PayloadBytes p;
  // An empty view drops the keeper: it pins no buffer and is_view() is false for it.
  if (bytes.empty()) return p;
  p.keeper_ = std::move(keeper);
  p.ptr_ = bytes.data();
  p.len_ = bytes.size();
  return p;
}

PayloadBytes PayloadBytes::owned() const {
  if (!is_view()) return *this;
  return PayloadBytes(to_vector());
}

std::optional<std::vector<uint8_t>> PayloadBytes::release() && {
  // A view has no own_ and gives none, as does a buffer that another copy still shares.
  if (!own_ || own_.use_count() != 1) return std::nullopt;
  std::vector<uint8_t> out = std::move(*own_);
  own_.reset();
  ptr_ = nullptr;
  len_ = 0;
  return out;
}

bool operator==(const PayloadBytes& a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool operator==(const PayloadBytes& a, const PayloadBytes& b) { return a == b.span(); }

PayloadSource::PayloadSource(std::shared_ptr<const void> keeper, std::span<const uint8_t> bytes)
    : keeper_(std::move(keeper)), bytes_(bytes), outer_(payload::open_source) {
  payload::open_source = this;
}

PayloadSource::~PayloadSource() { payload::open_source = outer_; }

PayloadBytes PayloadSource::take(std::span<const uint8_t> input) {
  const PayloadSource* s = payload::open_source;
  if (s && !input.empty()) {
    // std::less_equal orders pointers into unrelated buffers, which the built-in <= leaves
    // unspecified. Input ending exactly at the source's end still counts as inside.
    const std::less_equal<const uint8_t*> le;
    if (le(s->bytes_.data(), input.data()) && le(input.data() + input.size(), s->bytes_.data() + s->bytes_.size()))
      return PayloadBytes::view(s->keeper_, input);
  }
  return PayloadBytes(std::vector<uint8_t>(input.begin(), input.end()));
}

quil_base::Result<quil_base::codec::Region> SessionPayload::raw_encode(quil_base::codec::Region buf,
                                                                       const quil_base::codec::Purpose&) const {
  if (buf.size() < data.size()) return std::unexpected(quil_base::codec::not_enough_buffer("SessionPayload"));
  if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
  return buf.subspan(data.size());
}

quil_base::Result<quil_base::codec::Decoded<SessionPayload>> SessionPayload::raw_decode(quil_base::codec::Input buf) {
  return quil_base::codec::Decoded<SessionPayload>{SessionPayload{PayloadSource::take(buf)}, buf.subspan(buf.size())};
}

}  // namespace quil_zav::protocol
