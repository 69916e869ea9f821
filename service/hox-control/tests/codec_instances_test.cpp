// The object codec as the bind service and its clients use it for Device, People and
// File: ids, desc hashes, body layout and whole-object decoding, with python's hashlib
// as the independent hasher.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "bind_test_support.h"
#include <fmt/format.h>

#include "quil_base/codec/helpers.h"
#include "quil_base/objects/object_impl/file_dir.h"

namespace codec_instances_test {

using namespace bind_test;
using quil_base::ErrorCode;
using ::testing::HasSubstr;

namespace {

std::string python_sha256(std::span<const uint8_t> bytes) {
  std::string out;
  quil_testing::run(std::string(QUIL_PYTHON) + " -c 'import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())' " +
                        quil_base::base::hex_encode(bytes),
                    &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

template <class Desc>
void expect_id(const Desc& desc, uint8_t byte0, bool zero_area) {
  auto id = desc.calculate_id().value();
  auto hash_input = desc.raw_hash_encode_bytes().value();
  // The desc hash: the context (obj_type, flags) and the desc, hashed whole.
  EXPECT_EQ(quil_base::base::hex_encode(desc.raw_hash_encode()->as_slice()), python_sha256(hash_input));
  const auto& b = id.as_slice();
  EXPECT_EQ(b[0], byte0);
  if (zero_area) {
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(b[i], 0) << i;
  }
  EXPECT_EQ(quil_base::base::hex_encode(std::span<const uint8_t>(b).subspan(5)), python_sha256(hash_input).substr(10));
}

TEST(CodecInstances, ObjectIdsOfDevicePeopleAndFile) {
  const Material& m = base_material();
  objects::Device dev = m.device;
  dev.desc.area.reset();
  expect_id(dev.desc, 0x44, true);
  dev.desc.area = objects::Area{300, 1, 2, 3};
  expect_id(dev.desc, 0x46, false);
  // The owner and key flags never enter byte 0 of a standard type.
  dev.desc.owner.reset();
  dev.desc.area.reset();
  expect_id(dev.desc, 0x44, true);

  objects::People people = m.owner;
  people.desc.area.reset();
  expect_id(people.desc, 0x48, true);

  objects::FileDesc file{objects::FileDescContent{}};
  file.owner = people.calculate_id().value();
  expect_id(file, 0x60, true);
}

TEST(CodecInstances, BodyLayout) {
  objects::Device dev = base_material().device;
  auto enc = body_hash_bytes(dev);
  const size_t content = enc.size() - 12;  // one-byte size for a short content
  ASSERT_LT(content, 64u);
  EXPECT_EQ(enc[0], 0x00);  // no prev_version, no user_data
  EXPECT_EQ(quil_base::base::hex_encode(std::span<const uint8_t>(enc).subspan(1, 8)),
            fmt::format("{:016x}", dev.body->update_time));
  EXPECT_EQ(enc[9], 0x00);   // version
  EXPECT_EQ(enc[10], 0x01);  // format
  EXPECT_EQ(enc[11], content);
  EXPECT_EQ(quil_base::base::hex_encode(dev.body->body_hash()->as_slice()), python_sha256(enc));

  dev.body->prev_version = quil_base::crypto::HashValue{};
  dev.body->user_data = std::vector<uint8_t>{1, 2};
  EXPECT_EQ(body_hash_bytes(dev)[0], 0x03);

  // Any version and format bytes decode as the type's own.
  auto whole = base_material().device.encode_to_vec().value();
  auto it = std::search(whole.begin(), whole.end(), enc.begin(), enc.end());
  ASSERT_NE(it, whole.end());
  it[9] = 7;
  it[10] = 9;
  auto d = objects::Device::raw_decode(quil_base::codec::Input(whole));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, base_material().device);
}

TEST(CodecInstances, DecodingFromHex) {
  const Material& m = base_material();
  std::vector<uint8_t> scratch;
  // Either case; bytes after the object are ignored.
  std::string upper = m.device_hex() + "ee";
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto dev = quil_base::codec::raw_decode_from_hex<objects::Device>(upper, scratch);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(*dev, m.device);

  auto wrong = quil_base::codec::raw_decode_from_hex<objects::People>(m.device_hex(), scratch);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), ErrorCode::Unmatch);
  EXPECT_EQ(wrong.error().msg(), "obj_type_code not match! required=2, got=1");

  auto odd = quil_base::codec::raw_decode_from_hex<objects::People>("abc", scratch);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().code(), ErrorCode::HexError);

  // A typed id checks the type code only.
  std::vector<uint8_t> raw(32, 0);
  raw[0] = 0x3F;
  auto tx = objects::NamedObjectId<objects::TxType>::raw_decode(quil_base::codec::Input(raw));
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().msg(),
            "try convert from object id to named object id failed, mismatch obj_type_code, expect obj_type_code is: 12, "
            "current obj_type_code is:16");
  auto short_id = objects::NamedObjectId<objects::TxType>::raw_decode(quil_base::codec::Input(raw).first(31));
  ASSERT_FALSE(short_id.has_value());
  EXPECT_EQ(short_id.error().code(), ErrorCode::OutOfLimit);
}

}  // namespace

}  // namespace codec_instances_test
