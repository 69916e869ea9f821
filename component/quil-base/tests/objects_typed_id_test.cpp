/*
 * Exercises the typed wrapper around an object id, which admits an id only when the type code in
 * its byte 0 equals the code of the wrapper's kind. Raw bytes, vectors and both text forms are
 * first turned into a plain ObjectId and then meet that same check, so a mismatch reads alike on
 * each path. Kinds outside 1 to 15 share the Custom code, which makes their check much weaker. An
 * accepted id encodes and prints exactly as the plain one.
 */
#include "quil_base/objects/named_object_id.h"

#include <gtest/gtest.h>

#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"

namespace objects_typed_id_test {

using namespace quil_base;
using namespace quil_base::objects;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

// An application-defined kind outside 1..15: every Custom id passes for it.
struct AppObjectType {
  static constexpr uint16_t obj_type() { return 400; }
};
using AppObjectId = NamedObjectId<AppObjectType>;

// Sets no area, owner or key, so the id depends on the type number alone. The temporary hash lives
// until the end of the full expression, long enough for build() to read its span.
ObjectId make_id(uint16_t obj_type) {
  return ObjectIdBuilder(obj_type).build(crypto::hash_data(std::to_string(obj_type)).as_slice());
}

// The spacing is part of the expected text: there is a space after the first "is:" and none after
// the second.
std::string mismatch(int expect, int current) {
  return "try convert from object id to named object id failed, mismatch obj_type_code, expect obj_type_code is: " +
         std::to_string(expect) + ", current obj_type_code is:" + std::to_string(current);
}

}  // namespace

TEST(NamedObjectId, TypeCheckOnEveryPath) {
  const ObjectId device = make_id(1);
  const ObjectId file = make_id(8);
  // Built by hand as 0x40 | 7 << 2 with zeros behind it, to show that the check needs nothing
  // beyond byte 0.
  ObjectId::Bytes chunk_bytes{};
  chunk_bytes[0] = 0x5C;
  const ObjectId chunk(chunk_bytes);

  EXPECT_EQ(DeviceId::try_from(device)->object_id(), device);
  // The lambdas capture nothing, so they convert to plain function pointers and all five paths fit
  // one table.
  struct Case { const char* what; Result<DeviceId> (*convert)(const ObjectId&); };
  const Case paths[] = {
      {"try_from", [](const ObjectId& id) { return DeviceId::try_from(id); }},
      {"try_from_vec", [](const ObjectId& id) { return DeviceId::try_from_vec(id.to_vec()); }},
      {"from_str", [](const ObjectId& id) { return DeviceId::from_str(id.to_string()); }},
      {"from_str base36", [](const ObjectId& id) { return DeviceId::from_str(id.to_base36()); }},
      {"raw_decode",
       [](const ObjectId& id) -> Result<DeviceId> {
         // The bytes need a named vector, because the decode result holds a view of what follows
         // the id.
         auto v = id.to_vec();
         QUIL_TRY(auto d, DeviceId::raw_decode(v));
         return d.first;
       }},
  };
  for (const auto& p : paths) {
    auto ok = p.convert(device);
    ASSERT_TRUE(ok) << p.what;
    EXPECT_EQ(ok->object_id(), device) << p.what;
    for (const auto& [id, code] : {std::pair{file, 8}, std::pair{chunk, 7}}) {
      auto bad = p.convert(id);
      ASSERT_FALSE(bad) << p.what;
      EXPECT_EQ(bad.error().code(), ErrorCode::InvalidParam) << p.what;
      EXPECT_EQ(bad.error().msg(), mismatch(1, code)) << p.what;
    }
  }
  // The reverse direction shows that the expected code is taken from the target type: 8 wanted, 1
  // found.
  EXPECT_EQ(FileId::try_from(device).error().msg(), mismatch(8, 1));
}

TEST(NamedObjectId, CustomKindsAcceptAnyCustomId) {
  // A Custom id does not record its type number, so an id made for 402 passes for a kind declared
  // as 400.
  for (uint16_t t : {0, 16, 400, 402, 32769, 65535}) EXPECT_TRUE(AppObjectId::try_from(make_id(t))) << t;
  auto e = AppObjectId::try_from(make_id(12));
  ASSERT_FALSE(e);
  // The message names code 16, the Custom code, and not the declared number 400.
  EXPECT_EQ(e.error().msg(), mismatch(16, 12));
  // The same id suits the kind whose code is 12, so the refusal above was about the kind and not
  // the bytes.
  EXPECT_TRUE(TxId::try_from(make_id(12)));
}

TEST(NamedObjectId, RawDecodeLeavesTheRestAndConsumesNothingOnFailure) {
  std::vector<uint8_t> buf = make_id(1).to_vec();
  buf.resize(40, 0xAB);
  auto d = DeviceId::raw_decode(buf);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second.size(), 8u);
  EXPECT_EQ(d->second.data(), buf.data() + 32);

  ScopedCapture cap;
  // The 32 bytes decode well as an ObjectId and fail at the type check, hence the try_from step in
  // the log line.
  auto f = FileId::raw_decode(buf);
  ASSERT_FALSE(f);
  EXPECT_EQ(cap.capture().count("NamedObjectId::raw_decode/try_from error:err: (InvalidParam, ", Level::Error), 1u);

  // Too few bytes fail before the type is looked at, and the ObjectId error comes through
  // unchanged.
  auto s = DeviceId::raw_decode(std::span<const uint8_t>(buf).first(31));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(s.error().msg(), "not enough buffer for decode ObjectId, except=32, got=31");
}

TEST(NamedObjectId, VectorLengthAndTextErrors) {
  // 0x44 is a valid Device byte, so only the length can be at fault. The code is InvalidParam
  // here, while ObjectId::try_from_vec reports InvalidData for the same length.
  auto v = DeviceId::try_from_vec(std::vector<uint8_t>(33, 0x44));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(v.error().msg(), "try convert from vec<u8> to named object id failed, invalid len 33");

  ScopedCapture cap;
  // One character is read as base58, whose alphabet has no '0', so the text cannot be decoded at
  // all.
  auto t = DeviceId::from_str("0");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(cap.capture().count("NamedObjectId::from_str error:", Level::Error), 1u);
  // A mismatch on the text path is not logged.
  cap.capture().clear();
  EXPECT_FALSE(FileId::from_str(make_id(1).to_string()));
  // The capture was cleared first; the line logged for "0" would otherwise still be counted.
  EXPECT_EQ(cap.capture().count("NamedObjectId", Level::Error), 0u);
}

TEST(NamedObjectId, EncodesAsItsObjectId) {
  const DeviceId id = *DeviceId::try_from(make_id(1));
  std::vector<uint8_t> buf(32);
  ASSERT_TRUE(id.raw_encode(buf));
  EXPECT_EQ(buf, make_id(1).to_vec());
  EXPECT_EQ(*id.raw_measure(), 32u);
  EXPECT_EQ(id.to_string(), make_id(1).to_string());
  EXPECT_EQ(*DeviceId::from_str(id.to_base36()), *DeviceId::from_str(id.to_string()));
}

}  // namespace objects_typed_id_test
