// The byte vectors the named-object formats are defined by, as one table: each row
// is encoded by our codec and compared with the expected bytes, then the expected
// bytes are decoded and encoded again. Hash rows are also digested by python's
// hashlib and compared with raw_hash_encode / body_hash.
#include <gtest/gtest.h>

#include <functional>

#include "named_object_test_util.h"
#include "quil_base/objects/object_impl/standard_objects.h"

namespace named_object_vectors_test {

namespace {

using namespace nobj_test;
using objects::NamedObjectContext;
using quil_base::Result;

// Sixteen bytes, which is why the device rows below carry the content size 0010. Every byte
// differs, so a swapped or shifted copy shows up in the hex comparison.
const objects::UniqueId kUid(objects::UniqueId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
const objects::ObjectId kOwner = oid(2, "owner");
const objects::Area kArea{1, 2, 3, 4};

// Leaves every optional field but the key unset, so the flags word of a plain device is 4000; rows
// that need more fields set them on the returned descriptor.
impl::DeviceDesc device_desc(const crypto::PublicKey& key) {
  impl::DeviceDesc d(objects::DeviceDescContent{kUid});
  d.public_key = key;
  return d;
}

Bytes uid_bytes() { return Bytes(kUid.as_bytes().begin(), kUid.as_bytes().end()); }

// Encodes a descriptor behind a caller's context: the context bytes, then the
// descriptor, as a whole object or the hash encoding would write them.
template <class D>
Result<Bytes> with_caller_context(const D& d) {
  // The context is the leading four bytes, type then flags, hence `4 + n`. The measure has to come
  // first because it sizes the buffer, and the same context then goes to both the measuring and
  // the encoding call. An empty rest proves that the measured size and the written size agree.
  NamedObjectContext ctx(d.obj_type, 0);
  QUIL_TRY(size_t n, d.raw_measure_with_context(ctx));
  Bytes out(4 + n);
  QUIL_TRY(auto rest, ctx.raw_encode(out));
  QUIL_TRY(auto left, d.raw_encode_with_context(rest, ctx));
  EXPECT_TRUE(left.empty());
  return out;
}

// Decoding must consume the whole input. The check is an EXPECT because gtest's ASSERT macros
// can't be used in a function that returns a value; a decode error leaves early through QUIL_TRY
// and reaches the test as a failed Result.
template <class D>
Result<Bytes> standalone_roundtrip(codec::Input in) {
  QUIL_TRY(auto d, D::raw_decode(in));
  EXPECT_TRUE(d.second.empty());
  return d.first.encode_to_vec();
}
template <class O>
Result<Bytes> object_roundtrip(codec::Input in) {
  QUIL_TRY(auto d, O::raw_decode(in));
  EXPECT_TRUE(d.second.empty());
  return d.first.encode_to_vec();
}
// Bodies carry no type or flags of their own in these rows, so a zero context is passed and none
// of its bytes are written. Measure and encode must agree exactly, otherwise `left` isn't empty.
template <class B>
Result<Bytes> body_bytes(const B& body) {
  NamedObjectContext ctx(0, 0);
  QUIL_TRY(size_t n, body.raw_measure_with_context(ctx));
  Bytes out(n);
  QUIL_TRY(auto left, body.raw_encode_with_context(out, ctx));
  EXPECT_TRUE(left.empty());
  return out;
}
template <class B>
Result<Bytes> body_roundtrip(codec::Input in) {
  QUIL_TRY(auto d, B::raw_decode(in));
  EXPECT_TRUE(d.second.empty());
  return body_bytes(d.first);
}

// One vector. `encode` must be set, since the test calls it without a check, while a null
// `roundtrip` or `hash` skips that step. `expected` is also the decoder's input and the input of
// python's digest, so `hash` belongs only on a row whose expected bytes are exactly what gets
// hashed.
struct Row {
  std::string name;
  std::function<Result<Bytes>()> encode;
  Bytes expected;
  // Decodes `expected` and encodes the result again; empty when the row has none.
  std::function<Result<Bytes>(codec::Input)> roundtrip;
  // The SHA-256 our codec gives for the row (raw_hash_encode or body_hash), when the
  // row is a hash input.
  std::function<Result<crypto::HashValue>()> hash;
};

// The lambdas run after this function has returned, so they capture locals by value; a reference
// capture would dangle. Descriptor rows read as type (2 bytes), flags (2), the optional fields,
// version, format, content size (2) and content, with numbers big-endian.
std::vector<Row> rows() {
  std::vector<Row> r;

  r.push_back({"app_group_desc_behind_context", [] { return with_caller_context(impl::AppGroupDesc{}); },
               hx("0005 0000 00 00 0000"), nullptr,
               [] { return impl::AppGroupDesc{}.raw_hash_encode(); }});

  // The content is two 32-byte ids and one byte, 65 or 0x41, and the eight bytes in front of it
  // bring the row to 73.
  objects::UnionAccountDescContent ua{oid(1, "left"), oid(1, "right"), 7};
  r.push_back({"union_account_standalone_73", [ua] { return impl::UnionAccountDesc(ua).encode_to_vec(); },
               cat({hx("0006 0000 00 00 0041"), bytes_of(ua.left), bytes_of(ua.right), hx("07")}),
               standalone_roundtrip<impl::UnionAccountDesc>, nullptr});

  // Keys are generated anew in each run, so the expected bytes are assembled from the same cached
  // key that the encoder uses. Without the key there are 25 bytes, which leaves 34 for it in the
  // 59 of the name.
  r.push_back({"device_secp256k1_standalone_59", [] { return device_desc(secp_key()).encode_to_vec(); },
               cat({hx("0001 4000 01"), key_bytes(secp_key()), hx("00 00 0010"), uid_bytes()}),
               standalone_roundtrip<impl::DeviceDesc>, nullptr});

  // Same expected bytes as the standalone row: an object with no body, signatures or nonce adds
  // nothing to its descriptor.
  r.push_back({"device_secp256k1_whole_object_59",
               [] { return impl::Device(device_desc(secp_key())).encode_to_vec(); },
               cat({hx("0001 4000 01"), key_bytes(secp_key()), hx("00 00 0010"), uid_bytes()}),
               object_roundtrip<impl::Device>, nullptr});

  r.push_back({"device_rsa1024_188",
               [] { return impl::Device(device_desc(rsa1024_key())).encode_to_vec(); },
               cat({hx("0001 4000 01"), key_bytes(rsa1024_key()), hx("00 00 0010"), uid_bytes()}),
               object_roundtrip<impl::Device>, nullptr});

  // Flags add up as 0200 create time, 0800 owner, 1000 area and 4000 key, giving 5A00. The fields
  // follow in that order. The area 1, 2, 3, 4 becomes 01 02 0003 04 because the city takes two
  // bytes.
  r.push_back({"device_create_time_owner_area",
               [] {
                 auto d = device_desc(secp_key());
                 d.create_time = 0x0102030405060708ull;
                 d.owner = kOwner;
                 d.area = kArea;
                 return impl::Device(d).encode_to_vec();
               },
               cat({hx("0001 5A00 0102030405060708"), bytes_of(kOwner), hx("0102000304"), hx("01"),
                    key_bytes(secp_key()), hx("00 00 0010"), uid_bytes()}),
               object_roundtrip<impl::Device>, nullptr});

  // The length is written as eight big-endian bytes, so 0x1122 becomes 0000000000001122; with the
  // 32-byte hash the content is 40 bytes, 0x28.
  objects::FileDescContent file{0x1122, crypto::hash_data("file data")};
  Bytes file_bytes = cat({hx("0000000000001122"), Bytes(file.hash.as_array().begin(), file.hash.as_array().end())});
  r.push_back({"file_desc_encode_to_vec_48", [file] { return impl::FileDesc(file).encode_to_vec(); },
               cat({hx("0008 0000 00 00 0028"), file_bytes}), standalone_roundtrip<impl::FileDesc>,
               [file] { return impl::FileDesc(file).raw_hash_encode(); }});

  // Create time and owner are part of the hash input: flags 0200 + 0800 = 0A00, and 4 + 8 + 32 + 4
  // + 40 = 88 bytes. The descriptor is built again for `hash`, so both lambdas have to set the
  // same fields.
  r.push_back({"file_desc_hash_create_time_owner_88",
               [file] {
                 impl::FileDesc d(file);
                 d.create_time = 9;
                 d.owner = kOwner;
                 return d.raw_hash_encode_bytes();
               },
               cat({hx("0008 0A00 0000000000000009"), bytes_of(kOwner), hx("00 00 0028"), file_bytes}), nullptr,
               [file] {
                 impl::FileDesc d(file);
                 d.create_time = 9;
                 d.owner = kOwner;
                 return d.raw_hash_encode();
               }});

  // Content is the four attribute bytes and the 32-byte chunk id, 36 or 0x24; with the eight bytes
  // before it the hash input is 44.
  const objects::ChunkId c = chunk("the listed objects");
  auto dir_desc = [c] {
    objects::DirDescContent dc;
    dc.attributes.flags = 0xA1B2C3D4;
    dc.obj_list = c;
    return impl::DirDesc(dc);
  };
  r.push_back({"dir_desc_hash_input_44", [dir_desc] { return dir_desc().raw_hash_encode_bytes(); },
               cat({hx("0009 0000 00 00 0024 A1B2C3D4"), Bytes(c.as_bytes().begin(), c.as_bytes().end())}), nullptr,
               [dir_desc] { return dir_desc().raw_hash_encode(); }});

  // FFFF is the largest length that the two-byte content size can hold. Type 300 shows as 012C,
  // and 03 04 are the descriptor version and format bound to the test kind.
  r.push_back({"content_of_65535_bytes",
               [] { return Kind300Desc(blob_desc(repeat(0x5A, 65535))).encode_to_vec(); },
               cat({hx("012C 0000 03 04 FFFF"), repeat(0x5A, 65535)}), standalone_roundtrip<Kind300Desc>, nullptr});

  r.push_back({"action_object_8", [] { return impl::Action(impl::ActionDesc{}).encode_to_vec(); },
               hx("000D 0000 00 00 0000"), object_roundtrip<impl::Action>, nullptr});

  // The nonce belongs to the object, not the descriptor: it sets flag 0010 in the leading context
  // but its 16 bytes come after the descriptor's content. The loop shifts 00 in first, so 00 ends
  // up as the top byte and the big-endian output counts upwards.
  r.push_back({"nonce_00_to_0f",
               [] {
                 codec::u128 n = 0;
                 for (int i = 0; i < 16; ++i) n = (n << 8) | codec::u128(i);
                 impl::Action a{impl::ActionDesc{}};
                 a.nonce = n;
                 return a.encode_to_vec();
               },
               hx("000D 0010 00 00 0000 000102030405060708090A0B0C0D0E0F"), object_roundtrip<impl::Action>, nullptr});

  // A body is a flags byte, the optional previous version, an eight-byte time, version, format,
  // the content size and the content. With nothing optional and empty content that is 1 + 8 + 3 =
  // 12 bytes.
  r.push_back({"action_body_12", [] { return body_bytes(impl::ActionBody(std::nullopt, 0x0102030405060708ull, {})); },
               hx("00 0102030405060708 00 00 00"), body_roundtrip<impl::ActionBody>,
               [] { return impl::ActionBody(std::nullopt, 0x0102030405060708ull, {}).body_hash(); }});

  // 37 is 0x25 and fits a one-byte size, so the total is 1 + 8 + 2 + 1 + 37 = 49.
  r.push_back({"body_content_37_measures_49",
               [] { return body_bytes(Kind300Body(std::nullopt, 1, blob(repeat(0xC7, 37)))); },
               cat({hx("00 0000000000000001 05 06 25"), repeat(0xC7, 37)}), body_roundtrip<Kind300Body>,
               [] { return Kind300Body(std::nullopt, 1, blob(repeat(0xC7, 37))).body_hash(); }});

  // Flag 01 marks the previous version and 02 the user data, together 03. User data comes last
  // behind an eight-byte length: 1 + 32 + 8 + 3 + 37 + 8 + 3 = 92.
  const crypto::HashValue pv = crypto::hash_data("previous");
  r.push_back({"body_prev_version_user_data_92",
               [pv] { return body_bytes(Kind300Body(pv, 1, blob(repeat(0xC7, 37)), hx("AABBCC"))); },
               cat({hx("03"), Bytes(pv.as_array().begin(), pv.as_array().end()), hx("0000000000000001 05 06 25"),
                    repeat(0xC7, 37), hx("0000000000000003 AABBCC")}),
               body_roundtrip<Kind300Body>, nullptr});

  // Present but empty user data differs from absent user data: flag 02 is set and a zero length is
  // written, and the round trip must keep that difference.
  r.push_back({"body_empty_user_data", [] { return body_bytes(impl::ActionBody(std::nullopt, 1, {}, Bytes{})); },
               hx("02 0000000000000001 00 00 00 0000000000000000"), body_roundtrip<impl::ActionBody>, nullptr});

  // The content size field at the VarSize boundaries.
  for (auto [n, field] : std::vector<std::pair<size_t, const char*>>{
           {63, "3F"}, {64, "4040"}, {0x3FFF, "7FFF"}, {0x4000, "C0004000"}}) {
    // The top two bits of the first byte give the width of the size: 00 is one byte up to 63, 01
    // two bytes up to 0x3FFF, 11 four bytes. So 64 is 0x4000 + 0x40 = 4040, and 0x4000 is
    // C0004000. The number in the name keeps the four rows apart in a failure trace.
    r.push_back({"body_content_size_" + std::to_string(n),
                 [n] { return body_bytes(Kind300Body(std::nullopt, 0, blob(repeat(1, n)))); },
                 cat({hx("00 0000000000000000 05 06"), hx(field), repeat(1, n)}), body_roundtrip<Kind300Body>, nullptr});
  }
  return r;
}

TEST(NamedObjectVectors, EncodeDecodeAndHashMatchTheDefinedBytes) {
  // Hashing an empty input is the probe for a working interpreter. Once it succeeds, a later
  // missing digest counts as a mismatch through "no digest" instead of being passed over.
  const bool have_python = python_sha256({}).has_value();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    auto got = row.encode();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(to_hex(*got), to_hex(row.expected));
    if (row.roundtrip) {
      auto again = row.roundtrip(row.expected);
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      EXPECT_EQ(to_hex(*again), to_hex(row.expected));
    }
    if (row.hash) {
      auto ours = row.hash();
      ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
      if (have_python) {
        EXPECT_EQ(ours->to_string(), python_sha256(row.expected).value_or("no digest"));
      }
    }
  }
  // Skipping comes last so that the byte comparisons and round trips have already run for all
  // rows.
  if (!have_python) GTEST_SKIP() << "python3 not available for the independent SHA-256 of the hash rows";
}

// The ext block of a standalone descriptor is skipped: the same descriptor as without
// it, the trailing bytes come back as the rest, and the warning names the length.
TEST(NamedObjectVectors, ExtBlockIsSkipped) {
  objects::UnionAccountDescContent ua{oid(1, "left"), oid(1, "right"), 7};
  const Bytes content = cat({bytes_of(ua.left), bytes_of(ua.right), hx("07")});
  quil_base::log::ScopedCapture cap;
  // Flag 8000 announces the block, which sits directly after the flags as a two-byte length and
  // that many bytes, here 0002 and EEFF. The input is a named variable because the returned rest
  // is a view into it.
  const Bytes input = cat({hx("0006 8000 0002 EEFF 00 00 0041"), content, hx("010203")});
  auto with_ext = impl::UnionAccountDesc::raw_decode(input);
  ASSERT_TRUE(with_ext.has_value()) << with_ext.error().to_string();
  const Bytes plain_input = cat({hx("0006 0000 00 00 0041"), content});
  auto plain = impl::UnionAccountDesc::raw_decode(plain_input);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(with_ext->first, plain->first);
  EXPECT_EQ(to_hex(with_ext->second), "010203");
  // The capture spans both decodes, so a single message also shows that the plain input causes no
  // warning.
  EXPECT_EQ(messages(cap.capture(), Level::Warn),
            std::vector<std::string>{"read unknown ext content! len=2, obj_type:6, obj_type_code:UnionAccount"});
}

}  // namespace

}  // namespace named_object_vectors_test
