#pragma once
// Helpers shared by the protobuf and object content tests: ids made by the id
// builder, endpoints, byte joins, and the outside checkers (protoc, python3-protobuf).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "codec_test_util.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_id.h"

namespace contents_test {

using Bytes = std::vector<uint8_t>;
using codec_test::hx;
using codec_test::to_hex;

// A real id of the kind, made from a seed's digest.
inline quil_base::objects::ObjectId oid(uint16_t obj_type, std::string_view seed) {
  return quil_base::objects::ObjectIdBuilder(obj_type).build(quil_base::crypto::hash_data(seed).as_slice());
}
inline quil_base::objects::DeviceId device_id(std::string_view seed) {
  return quil_base::objects::DeviceId::try_from(oid(1, seed)).value();
}
inline quil_base::objects::FileId file_id(std::string_view seed) {
  return quil_base::objects::FileId::try_from(oid(8, seed)).value();
}
inline quil_base::objects::ChunkId chunk(std::string_view data) {
  return quil_base::objects::ChunkId::calculate(
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
      .value();
}
inline quil_base::base::Endpoint ep(std::string_view text) { return quil_base::base::Endpoint::from_str(text).value(); }

inline Bytes bytes_of(const quil_base::objects::ObjectId& id) { return id.to_vec(); }
inline Bytes bytes_of(const quil_base::objects::ChunkId& id) { return Bytes(id.as_bytes().begin(), id.as_bytes().end()); }
template <class T>
Bytes bytes_of(const quil_base::objects::NamedObjectId<T>& id) {
  return id.object_id().to_vec();
}
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The parts joined end to end.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bool have_protoc() {
  int st = 0;
  codec_test::run_capture("protoc --version >/dev/null 2>&1", &st);
  return st == 0;
}

// protoc --decode_raw over the bytes; empty with `ok` false when protoc failed.
inline std::string decode_raw(const Bytes& bytes, bool* ok) {
  codec_test::TempDir dir;
  codec_test::write_file(dir / "in.bin", bytes);
  int st = 0;
  std::string out = codec_test::run_capture("protoc --decode_raw < " + (dir / "in.bin").string() + " 2>&1", &st);
  *ok = st == 0;
  return out;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace contents_test
