/*
 * Tests the parser that splits request heads, response heads and trailer fields into header slots
 * supplied by the caller. Each result has two levels: the outer one is an error for malformed
 * input, and the inner one is empty while the input is valid so far but incomplete. A finished
 * parse also gives the number of bytes it used, which is where the body or the next data begins.
 */
#include "quil_async_h1/head_parser.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "test_support.h"

namespace head_parser_test {

using namespace quil_async_h1;
using h1test::bytes;

namespace {

std::string value_of(const HeaderSlot& s) { return h1test::text(s.value); }

}  // namespace

TEST(HeadParser, SplitsARequestHead) {
  std::array<HeaderSlot, 8> slots;
  // Packs the lenient cases into one head: an empty line before the request line, a header without
  // a value, blanks and tabs around a value, and a line that ends in a bare LF.
  std::string head = "\r\nPOST /a/b?c=d HTTP/1.1\r\nHost: x:1\r\nX-Empty:\r\nX-Pad: \t v a l \t\r\nLf-Only: 1\n\r\n";
  auto r = parse_request_head(bytes(head), slots);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->method, "POST");
  EXPECT_EQ((*r)->target, "/a/b?c=d");
  EXPECT_EQ((*r)->minor_version, 1);
  // The skipped empty line at the start counts too, so the length can be used directly as an
  // offset into the input.
  EXPECT_EQ((*r)->length, head.size());
  ASSERT_EQ((*r)->header_count, 4u);
  EXPECT_EQ(slots[0].name, "Host");
  EXPECT_EQ(value_of(slots[0]), "x:1");
  EXPECT_EQ(value_of(slots[1]), "");
  EXPECT_EQ(value_of(slots[2]), "v a l");  // blanks trimmed at both ends only
  EXPECT_EQ(value_of(slots[3]), "1");
}

TEST(HeadParser, SplitsAResponseHead) {
  std::array<HeaderSlot, 8> slots;
  struct Case { std::string head; uint16_t code; std::string reason; };
  // The reason may contain spaces, and it is empty whether or not a space follows the code.
  // HTTP/1.0 parses here; refusing that version is left to the decoders built on top.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 200, "OK"},
      {"HTTP/1.0 404 Not Found Here\r\n\r\n", 404, "Not Found Here"},
      {"HTTP/1.1 204\r\n\r\n", 204, ""},
      {"HTTP/1.1 599 \r\n\n", 599, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_response_head(bytes(c.head), slots);
    ASSERT_TRUE(r && *r) << c.head;
    EXPECT_EQ((*r)->code, c.code);
    EXPECT_EQ((*r)->reason, c.reason);
    EXPECT_EQ((*r)->length, c.head.size());
  }
}

// Every prefix of a valid head is incomplete, never an error.
TEST(HeadParser, PrefixesAreIncomplete) {
  std::array<HeaderSlot, 8> slots;
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // Starts at 0, so empty input counts as incomplete too, and stops one byte short of the full
  // head.
  for (size_t n = 0; n < req.size(); ++n) {
    auto r = parse_request_head(bytes(req.substr(0, n)), slots);
    // The outer check rules out an error, the inner one below a finished head. A false error here
    // would break any connection whose head arrives in several reads.
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(*r) << n;
  }
  for (size_t n = 0; n < res.size(); ++n) {
    auto r = parse_response_head(bytes(res.substr(0, n)), slots);
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(*r) << n;
  }
}

TEST(HeadParser, RejectsMalformedHeads) {
  // Four slots, so that the request with five headers overflows them.
  std::array<HeaderSlot, 4> slots;
  struct Case { std::string head; ParseError error; };
  // The error names the element where parsing stops: in "GET /a b" the target ends at the space
  // and "b" is then read as the version. A folded line counts as a header whose name starts with a
  // blank. The literal with \x01 is split because the hex escape would otherwise take in the
  // following "c".
  const Case requests[] = {
      {"GET  / HTTP/1.1\r\n\r\n", ParseError::Token},
      {"G(T / HTTP/1.1\r\n\r\n", ParseError::Token},
      {"GET /a b HTTP/1.1\r\n\r\n", ParseError::Version},
      {"GET / HTTP/2.0\r\n\r\n", ParseError::Version},
      {"GET / HTTP/1.10\r\n\r\n", ParseError::Version},
      {"GET / HTTP/1.1\rX\n\r\n", ParseError::NewLine},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", ParseError::HeaderName},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", ParseError::HeaderName},
      {"GET / HTTP/1.1\r\n: b\r\n\r\n", ParseError::HeaderName},
      {"GET / HTTP/1.1\r\nA: b\x01" "c\r\n\r\n", ParseError::HeaderValue},
      {"GET / HTTP/1.1\r\nA: b\x7F\r\n\r\n", ParseError::HeaderValue},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", ParseError::NewLine},
      {"GET / HTTP/1.1\r\nA:\x08\r\n\r\n", ParseError::HeaderValue},
      {"GET / HTTP/1.1\r\nA: b\tc\x1F\r\n\r\n", ParseError::HeaderValue},
      {"GET / HTTP/1.1\r\nA: \xC3\xA9\x0B\r\n\r\n", ParseError::HeaderValue},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", ParseError::TooManyHeaders},
  };
  for (const auto& c : requests) {
    auto r = parse_request_head(bytes(c.head), slots);
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error(), c.error) << c.head;
  }
  // The code must have exactly three digits, so 20 and 2000 both fail. A forbidden byte in the
  // reason is reported as Status too.
  const Case responses[] = {
      {"HTTP/1.1 20 OK\r\n\r\n", ParseError::Status},
      {"HTTP/1.1 2000 OK\r\n\r\n", ParseError::Status},
      {"HTTP/1.1\r\n\r\n", ParseError::Status},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", ParseError::Status},
      {"HTTP/3 200 OK\r\n\r\n", ParseError::Version},
  };
  for (const auto& c : responses) {
    auto r = parse_response_head(bytes(c.head), slots);
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error(), c.error) << c.head;
  }
  // This text is what users of the parser see: the client's decode returns it as its error
  // message.
  EXPECT_EQ(parse_error_text(ParseError::TooManyHeaders), "too many headers");
}

TEST(HeadParser, HeaderSlotsBoundTheCount) {
  std::array<HeaderSlot, 128> slots;
  auto head_with = [](int n) {
    std::string h = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) h += "h" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  };
  // The head is a temporary that is gone after this statement, so only the count is checked below
  // and not the slots, whose values point into it.
  auto ok = parse_request_head(bytes(head_with(128)), slots);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->header_count, 128u);
  // One header more than there are slots is an error; the parser does not return the first 128 and
  // drop the rest.
  auto bad = parse_request_head(bytes(head_with(129)), slots);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ParseError::TooManyHeaders);
}

TEST(HeadParser, ParsesTrailerFields) {
  std::array<HeaderSlot, 2> slots;
  // There is no start line here: a blank line alone is a complete, empty set of fields and uses up
  // its 2 bytes.
  auto empty = parse_header_fields(bytes("\r\n"), slots);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->header_count, 0u);
  EXPECT_EQ((*empty)->length, 2u);
  auto two = parse_header_fields(bytes("A: 1\r\nB: 2\r\n\r\nrest"), slots);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->header_count, 2u);
  // Two fields of 6 bytes and the blank line of 2; "rest" belongs to whatever comes next and is
  // not counted.
  EXPECT_EQ((*two)->length, 14u);
  auto partial = parse_header_fields(bytes("A: 1\r\n"), slots);
  ASSERT_TRUE(partial);
  // A whole field without the closing blank line is still incomplete, since more fields could
  // follow.
  EXPECT_FALSE(*partial);
}

}  // namespace head_parser_test
