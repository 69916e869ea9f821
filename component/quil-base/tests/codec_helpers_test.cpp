/*
 * Exercises the one-call wrappers around the raw codec: encoding to a vector, to a file and to
 * hex, hashing, and the variants that carry a caller's context. Small local types stand in for
 * real values and are built to refuse, to miscount, or to change their bytes with the purpose.
 * Each wrapper measures or encodes through those types' raw methods, so a test can tell which
 * stage an error came from. File tests work in a temporary folder of their own, and the hash test
 * uses an external tool as an independent reference.
 */
#include "quil_base/codec/helpers.h"

#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "quil_base/codec/collections.h"
#include "quil_platform/fs.h"

namespace codec_helpers_test {

using namespace quil_base;
using namespace quil_base::codec;
using codec_test::Bytes;
using codec_test::hx;

namespace {

// Fails to encode (after measuring fine) when `fail_encode` is set.
struct Flaky {
  // Field order matters: the tests fill this aggregate by position, as in Flaky{{"new"}, measure,
  // encode}.
  std::vector<std::string> items;
  bool fail_measure = false;
  bool fail_encode = false;
  Result<size_t> raw_measure(const Purpose& p) const {
    if (fail_measure) return err(ErrorCode::InvalidParam, "measure refused");
    return codec::raw_measure(items, p);
  }
  Result<Region> raw_encode(Region buf, const Purpose& p) const {
    if (fail_encode) return err(ErrorCode::ErrorState, "encode refused");
    return codec::raw_encode(items, buf, p);
  }
};

// Measures one byte more than it encodes.
struct Liar {
  // Claims 3 bytes while raw_encode fills 2, so a buffer of the measured size ends with one byte
  // unused.
  Result<size_t> raw_measure(const Purpose&) const { return size_t(3); }
  Result<Region> raw_encode(Region buf, const Purpose&) const {
    buf[0] = 1;
    buf[1] = 2;
    return buf.subspan(2);
  }
};

// Encodes a byte whose value depends on the purpose: 0x01 serialised, 0x02 hashed,
// then its payload.
struct HashForm {
  std::string payload;
  // One form byte, the payload, and the two-byte length that goes before a string: "payload"
  // measures 1 + 7 + 2 = 10. The size is the same for both purposes; only the first byte differs.
  Result<size_t> raw_measure(const Purpose&) const { return 1 + payload.size() + 2; }
  Result<Region> raw_encode(Region buf, const Purpose& p) const {
    if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
    buf[0] = is_hash(p) ? 0x02 : 0x01;
    return codec::raw_encode(payload, buf.subspan(1), p);
  }
};

// A type with a caller-held context: the context's tag byte is written before the
// value, and measuring records the size in the context.
struct Framed {
  uint16_t value = 0;
  struct Ctx {
    uint8_t tag = 0;
    size_t measured = 0;
  };
  Result<size_t> raw_measure_with_context(Ctx& ctx, const Purpose&) const {
    // Written through the non-const reference so a test can see that the caller's own context
    // arrived. 3 is the tag byte plus a two-byte value.
    ctx.measured = 3;
    return size_t(3);
  }
  Result<Region> raw_encode_with_context(Region buf, const Ctx& ctx, const Purpose& p) const {
    if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
    buf[0] = ctx.tag;
    return codec::raw_encode(value, buf.subspan(1), p);
  }
  static Result<Decoded<Framed>> raw_decode_with_context(Input buf, const Ctx& ctx) {
    // The emptiness test must come first, since buf[0] on an empty input is out of range.
    if (buf.empty() || buf[0] != ctx.tag) return err(ErrorCode::InvalidData, "tag mismatch");
    auto v = codec::raw_decode<uint16_t>(buf.subspan(1));
    if (!v) return std::unexpected(v.error());
    // Hands back the input left after tag and value, as the decoders without a context do.
    return Decoded<Framed>{Framed{v->first}, v->second};
  }
};

}  // namespace

TEST(EncodeToVec, ExactSizeAndErrorsPassThrough) {
  Flaky f{{"a", "bcd"}};
  auto v = encode_to_vec(f);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), *raw_measure(f));
  // The count 02, then each string behind a two-byte length: 1 + (2 + 1) + (2 + 3) = 9 bytes.
  EXPECT_EQ(*v, hx("02 000161 0003626364"));

  f.fail_measure = true;
  EXPECT_EQ(encode_to_vec(f).error().msg(), "measure refused");
  // Cleared before the encode failure is tried: the size is needed first, so a refusing measure
  // would hide the encode error.
  f.fail_measure = false;
  f.fail_encode = true;
  auto e = encode_to_vec(f);
  EXPECT_EQ(e.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(e.error().msg(), "encode refused");
}

TEST(EncodeToVecDeathTest, MeasureEncodeMismatchIsAnInvariantViolation) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression matched against the child's error output, hence the
  // escaped parentheses.
  EXPECT_DEATH((void)encode_to_vec(Liar{}), "assertion failed: left_buf.len\\(\\) == 0");
  EXPECT_DEATH((void)raw_hash_encode(Liar{}), "assertion failed: left_buf.len\\(\\) == 0");
}

TEST(EncodeToFile, WritesAndReplacesWholeContent) {
  codec_test::TempDir dir;
  const auto path = dir / "value.bin";
  // The old content is longer than the new one, so bytes surviving past the new end would show up
  // in the comparison below.
  codec_test::write_file(path, Bytes(100, 0xEE));
  Flaky f{{"xy"}};
  auto n = encode_to_file(f, path);
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  // Count byte, two length bytes and "xy": 1 + 2 + 2 = 5.
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(codec_test::read_file(path), *encode_to_vec(f));
  auto mode = quil_platform::fs::file_mode(path);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, 0644u);

  auto secret = encode_to_file(f, dir / "device.sec", 0600);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*quil_platform::fs::file_mode(dir / "device.sec"), 0600u);
}

// An encode failure must leave an existing file as it was, and leave nothing behind.
TEST(EncodeToFile, FailuresLeaveTheOldFileUntouched) {
  codec_test::TempDir dir;
  const auto path = dir / "device.desc";
  const Bytes old = hx("0102030405");
  codec_test::write_file(path, old);
  // The pair fills fail_measure and fail_encode in that order, so the first round fails before any
  // byte is encoded and the second fails during encoding.
  for (auto [measure, encode] : {std::pair{true, false}, std::pair{false, true}}) {
    Flaky f{{"new"}, measure, encode};
    auto r = encode_to_file(f, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(codec_test::read_file(path), old);
  }
  // Only device.desc may remain; a temporary file left by a failed write would raise the count to
  // 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  auto missing = encode_to_file(Flaky{{"a"}}, dir / "no-such-folder" / "x.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(missing.error().msg().rfind("io_error: ", 0), 0u);
}

TEST(HexHelpers, EncodeAndDecodeThroughScratch) {
  auto h = raw_encode_to_hex(std::vector<uint8_t>{0xAB, 0xCD, 0xEF, 0x09});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, "04abcdef09");

  // Whatever the scratch held before, it ends up holding exactly the decoded bytes.
  for (size_t before : {0, 1, 2, 9}) {
    std::vector<uint8_t> scratch(before, 0x77);
    auto v = raw_decode_from_hex<uint16_t>("0a0b", scratch);
    ASSERT_TRUE(v.has_value()) << before;
    EXPECT_EQ(*v, 0x0a0b);
    EXPECT_EQ(scratch, hx("0a0b")) << before;
  }
  // Bytes after the value are ignored; upper-case digits are accepted.
  std::vector<uint8_t> scratch;
  // 0001 is the string length, 41 is "A", and FFEE is left over.
  auto v = raw_decode_from_hex<std::string>("000141FFEE", scratch);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "A");

  struct Case {
    const char* text;
    ErrorCode code;
    const char* msg;
  };
  // The first two texts fail as hex, before any decoding. The third is valid hex but gives two
  // bytes where a uint32_t needs four, so its error comes from the codec.
  const Case cases[] = {
      {"0a0", ErrorCode::HexError, "hex error: Odd number of digits"},
      {"0x0b", ErrorCode::HexError, "hex error: Invalid character 'x' at position 1"},
      {"0a0b", ErrorCode::OutOfLimit, "not enough buffer for u32"},
  };
  for (const auto& c : cases) {
    auto r = raw_decode_from_hex<uint32_t>(c.text, scratch);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text;
    EXPECT_EQ(r.error().msg(), c.msg) << c.text;
    if (c.code == ErrorCode::HexError) {
      ASSERT_TRUE(r.error().origin().has_value());
      EXPECT_EQ(r.error().origin()->kind, ErrorOriginKind::HexError);
    }
  }
}

TEST(WithContext, ForwardsTheContextAndSlicesTheWrittenPrefix) {
  Framed f{0x0102};
  Framed::Ctx ctx{0x7E, 0};
  EXPECT_EQ(*raw_measure_with_context(f, ctx), 3u);
  EXPECT_EQ(ctx.measured, 3u);  // the measure saw the caller's context, not a copy

  // Larger than the 3 bytes needed, so the written prefix and the untouched rest can be told
  // apart.
  Bytes buf(10, 0xEE);
  auto prefix = raw_encode_slice_with_context(f, Region(buf), ctx);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->data(), buf.data());
  EXPECT_EQ(Bytes(prefix->begin(), prefix->end()), hx("7e0102"));

  auto tail = raw_encode_with_context(f, Region(buf), ctx);
  ASSERT_TRUE(tail.has_value());
  // This variant returns what is left, 10 - 3 = 7 bytes, whereas the slice variant above returns
  // the part that was written.
  EXPECT_EQ(tail->size(), 7u);

  auto back = raw_decode_with_context<Framed>(Input(buf), ctx);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first.value, 0x0102);
  EXPECT_EQ(back->second.size(), 7u);
  // The buffer starts with 0x7E, so a context with tag 0x01 must be refused.
  EXPECT_FALSE(raw_decode_with_context<Framed>(Input(buf), Framed::Ctx{0x01, 0}).has_value());

  Bytes none;
  EXPECT_FALSE(raw_encode_slice_with_context(f, Region(none), ctx).has_value());
}

// The hash of a value is the SHA-256 of its Hash-purpose form, checked with sha256sum.
TEST(RawHashEncode, HashesTheHashPurposeForm) {
  codec_test::TempDir dir;
  HashForm v{"payload"};
  auto h = raw_hash_encode(v);
  ASSERT_TRUE(h.has_value());
  // encode_to_vec gives the serialised form, starting with 0x01. Since the rest does not depend on
  // the purpose, replacing that byte yields the hashed form without using the code under test.
  Bytes hash_form = *encode_to_vec(v);
  hash_form[0] = 0x02;
  codec_test::write_file(dir / "form.bin", hash_form);
  int st = 0;
  std::string out = codec_test::run_capture("sha256sum " + (dir / "form.bin").string(), &st);
  if (st != 0) GTEST_SKIP() << "sha256sum not available";
  // sha256sum prints 64 hex digits before the file name; only those are compared.
  EXPECT_EQ(h->to_string(), out.substr(0, 64));
  // Guards against hashing the serialised form, which differs in its first byte alone.
  EXPECT_NE(*h, crypto::hash_data(std::span<const uint8_t>(*encode_to_vec(v))));
}

TEST(NotSupportAt, Text) {
  // The doubled backslashes are C++ escapes; the path must reach the message with its single
  // backslashes unchanged.
  Error e = not_support_at("component\\quil-base\\src\\objects\\area", 42);
  EXPECT_EQ(e.code(), ErrorCode::NotSupport);
  EXPECT_EQ(e.msg(), "file:component\\quil-base\\src\\objects\\area line:42 NotSupport");
}

}  // namespace codec_helpers_test
