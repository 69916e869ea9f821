#pragma once
// Small helpers shared by the core object tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/encoding.h"
#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_id.h"

namespace core_test {

using Bytes = std::vector<uint8_t>;

// "0a 05" -> bytes; blanks are ignored.
inline Bytes hx(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto r = quil_base::base::hex_decode(compact);
  if (!r) ADD_FAILURE() << "bad hex in test: " << text;
  return r ? *r : Bytes{};
}
inline std::string to_hex(const Bytes& b) { return quil_base::base::hex_encode(b); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An id whose 32 bytes are `first` then `fill`.
inline quil_base::objects::ObjectId id_of(uint8_t first, uint8_t fill) {
  Bytes b(32, fill);
  b[0] = first;
  return quil_base::objects::ObjectId::from_bytes(std::span<const uint8_t, 32>(b.data(), 32));
}
inline Bytes bytes_of(const quil_base::objects::ObjectId& id) { return id.to_vec(); }

// Measures and encodes into a buffer of exactly that size.
template <class T>
Bytes encode_exact(const T& v) {
  auto m = quil_base::codec::raw_measure(v);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
  if (!m) return {};
  Bytes buf(*m);
  auto r = quil_base::codec::raw_encode(v, quil_base::codec::Region(buf));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (r) {
    EXPECT_TRUE(r->empty()) << "measure and encode disagree";
  }
  return buf;
}

}  // namespace core_test
