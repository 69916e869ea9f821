#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quil_async_h1/memory_stream.h"
#include "quil_async_h1/server/decode.h"
#include "quil_async_h1/server/encoder.h"
#include "quil_async_h1/server/server.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "test_support.h"

namespace server_test {

using namespace quil_async_h1;
using namespace quil_async_h1::server;
using namespace std::chrono_literals;
using h1test::bytes;
using h1test::run;
using quil_base::log::Level;

namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Fixes the wall clock at kDate for the date header.
struct FixedDate {
  quil_base::base::ScopedManualClock clock;
  FixedDate() { clock->set_wall(std::chrono::system_clock::time_point(784111777s)); }
};

HttpResult<DecodedHead> head(std::string_view text) { return decode_head(bytes(text)); }

}  // namespace

TEST(ServerDecodeHead, BuildsTheRequestUrlFromTargetAndHost) {
  struct Case {
    std::string head;
    Method method;
    std::string url;
  };
  const Case cases[] = {
      {"GET /check?access_token=x HTTP/1.1\r\nHost: 127.0.0.1:1325\r\n\r\n", Method::Get,
       "http://127.0.0.1:1325/check?access_token=x"},
      {"get /a/../b HTTP/1.1\r\nhost: H\r\n\r\n", Method::Get, "http://h/b"},
      {"POST //x/y HTTP/1.1\r\nHost: h:80\r\n\r\n", Method::Post, "http://h//x/y"},
      {"GET http://other.example/x HTTP/1.1\r\nHost: h\r\n\r\n", Method::Get, "http://other.example/x"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", Method::Connect,
       "http://example.com:443/"},
      {"DELETE /restore/abc HTTP/1.1\r\nHost: [::1]:1325\r\n\r\n", Method::Delete, "http://[::1]:1325/restore/abc"},
  };
  for (const auto& c : cases) {
    auto d = head(c.head);
    ASSERT_TRUE(d) << c.head << ": " << d.error().message;
    EXPECT_EQ(d->request.method(), c.method);
    EXPECT_EQ(d->request.url().as_str(), c.url);
    EXPECT_EQ(d->request.version(), Version::Http1_1);
  }
}

// The URL built from the Host value and the target in parts equals the URL parsed from
// the joined text, also where the parser normalises (case, default port, dot segments,
// percent-encoding, IPv4 forms) or fails.
TEST(ServerDecodeHead, BuildsTheSameUrlAsParsingTheJoinedText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Example.COM", "/A/./b/../c?x=1&y=%zz#frag"},
      {"h:80", "/"},
      {"h:", "/p"},
      {"h:08080", "/p"},
      {"h:99999", "/p"},
      {"0x7f.1", "/p"},
      {"127.0.0.256", "/p"},
      {"[0:0::1]:1325", "/a%2Fb/%2e%2E/c"},
      {"xn--nxasmq6b", "/\x7f caf\xc3\xa9"},
      {"h", "//x//y/"},
      {"h", "/a?b?c"},
      {"h", "/?"},
      {"h", "/#"},
      {"h", "/\\x"},
      {"h", "/a\tb"},
      {"h%41", "/p"},
  };
  // A connection's cache of its Host: filled by one request, read by the next that
  // names the same host, replaced by one that names another.
  UrlCache cache;
  for (const auto& [host, target] : cases) {
    SCOPED_TRACE(std::string(host) + " " + std::string(target));
    HeaderSlot slot{"Host", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(host.data()), host.size())};
    auto parsed = Url::parse("http://" + std::string(host) + std::string(target));
    for (UrlCache* c : {static_cast<UrlCache*>(nullptr), &cache, &cache}) {
      auto built = url_from_request("GET", target, std::span(&slot, 1), c);
      ASSERT_EQ(built.has_value(), parsed.has_value()) << (built ? parsed.error().msg() : built.error().message);
      if (built) {
        EXPECT_EQ(built->as_str(), parsed->as_str());
        EXPECT_EQ(built->path(), parsed->path());
        EXPECT_EQ(built->query(), parsed->query());
        EXPECT_EQ(built->port(), parsed->port());
      } else {
        EXPECT_EQ(built.error().message, parsed.error().msg());
      }
    }
  }
}

// The cache skips the Host checks only for the very value that passed them: another
// value after it is checked as ever.
TEST(ServerDecodeHead, UrlCacheChecksEveryNewHost) {
  UrlCache cache;
  auto build = [&cache](std::string_view host, std::string_view target = "/p") {
    HeaderSlot slot{"Host", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(host.data()), host.size())};
    return url_from_request("GET", target, std::span(&slot, 1), &cache);
  };
  ASSERT_TRUE(build("h:1325"));
  for (std::string_view bad : {"h:1325/x", "h:1325 ", "h:1325?q", "h:1325#f", "h:1325@e", "h:x"}) {
    SCOPED_TRACE(std::string(bad));
    auto r = build(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "Invalid Host header");
  }
  // A bad host does not leave the cache naming it; the good one is read again.
  auto again = build("h:1325", "/q?a=1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->as_str(), "http://h:1325/q?a=1");
  auto other = build("Other:80");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->as_str(), "http://other/p");
  EXPECT_EQ(cache.host, "Other:80");
}

// A URL built into a connection's request for a target is kept for the same target
// on the same host, unless it has changed since: any other target, host or change
// builds it again.
TEST(ServerDecodeHead, UrlCacheKeepsTheUrlOfARepeatedTarget) {
  UrlCache cache;
  std::optional<Url> out;
  auto build = [&](std::string_view host, std::string_view target) -> std::string {
    HeaderSlot slot{"Host", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(host.data()), host.size())};
    if (!out) {
      auto u = url_from_request("GET", target, std::span(&slot, 1), &cache);
      if (!u) return "failed: " + u.error().message;
      out = std::move(*u);
      return out->as_str();
    }
    auto r = url_from_request_into("GET", target, std::span(&slot, 1), &cache, *out);
    if (!r) return "failed: " + r.error().message;
    return out->as_str();
  };
  EXPECT_EQ(build("h:1325", "/p?a=1"), "http://h:1325/p?a=1");
  EXPECT_EQ(build("h:1325", "/p?a=1"), "http://h:1325/p?a=1");
  out->set_query("b=2");
  EXPECT_EQ(build("h:1325", "/p?a=1"), "http://h:1325/p?a=1");
  EXPECT_EQ(build("h:1325", "/p?a=2"), "http://h:1325/p?a=2");
  EXPECT_EQ(build("h:1325", "/p?a=1"), "http://h:1325/p?a=1");
  EXPECT_EQ(build("other:1325", "/p?a=1"), "http://other:1325/p?a=1");
  EXPECT_EQ(build("h:1325 ", "/p?a=1"), "failed: Invalid Host header");
  EXPECT_EQ(build("h:1325", "/p?a=1"), "http://h:1325/p?a=1");
  EXPECT_EQ(build("h:1325", "/./p/../q"), "http://h:1325/q");
  EXPECT_EQ(build("h:1325", "/q"), "http://h:1325/q");
  EXPECT_EQ(build("h:1325", "http://abs/p"), "http://abs/p");
  EXPECT_EQ(build("h:1325", "/q"), "http://h:1325/q");
}

TEST(ServerDecodeHead, RefusesBadHeads) {
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 128; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  struct Case {
    std::string head;
    uint16_t status;
    std::string message;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", 500, "Unsupported HTTP version 1.0"},
      {"GET / HTTP/1.1\r\n\r\n", 500, "Mandatory Host header missing"},
      {"GET http://h/ HTTP/1.1\r\n\r\n", 500, "Mandatory Host header missing"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 500, "unexpected uri format"},
      {"BREW / HTTP/1.1\r\nHost: h\r\n\r\n", 500, "Invalid HTTP method"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: \xC3\x28\r\n\r\n", 500, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"GET / HTTP/1.1\r\nHost: \xFF\r\n\r\n", 500, "invalid utf-8 sequence of 1 bytes from index 0"},
      {many, 500, "too many headers"},
      {"GET /\r\n\r\n", 500, "invalid token"},
      {"\r\n\r\n", 500, "Malformed HTTP head"},
      // A Host that is not a plain host[:port] could move the path or the query.
      {"GET /ok HTTP/1.1\r\nHost: evil/admin?\r\n\r\n", 400, "Invalid Host header"},
      {"GET /ok HTTP/1.1\r\nHost: h?x=1\r\n\r\n", 400, "Invalid Host header"},
      {"GET /ok HTTP/1.1\r\nHost: user@h\r\n\r\n", 400, "Invalid Host header"},
      {"GET /ok HTTP/1.1\r\nHost: h#f\r\n\r\n", 400, "Invalid Host header"},
      {"GET /ok HTTP/1.1\r\nHost: h:80x\r\n\r\n", 400, "Invalid Host header"},
      {"GET /ok HTTP/1.1\r\nHost:\r\n\r\n", 400, "Invalid Host header"},
      {"GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "Invalid Host header"},
      {"GET /ok HTTP/1.1\r\nHost: h%zz\r\n\r\n", 400, "Invalid Host header"},
      // framing
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400, "invalid digit found in string"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", 400, "invalid digit found in string"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
       "Conflicting Content-Length headers"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 6\r\n\r\n", 400, "Conflicting Content-Length headers"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Unexpected Content-Length header"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", 400,
       "Unexpected Content-Length header"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", 400,
       "Unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400,
       "Unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    auto d = head(c.head);
    ASSERT_FALSE(d) << c.head.substr(0, 80);
    EXPECT_EQ(d.error().status, c.status) << c.head.substr(0, 80);
    EXPECT_EQ(d.error().message, c.message) << c.head.substr(0, 80);
  }
}

TEST(ServerDecodeHead, ChoosesTheBodyFraming) {
  using Kind = RequestFraming::Kind;
  struct Case {
    std::string headers;
    Kind kind;
    uint64_t length;
    bool expect_continue;
  };
  const Case cases[] = {
      {"", Kind::Empty, 0, false},
      {"Content-Length: 5\r\n", Kind::Fixed, 5, false},
      {"Content-Length: 5\r\ncontent-length: 5\r\n", Kind::Fixed, 5, false},
      {"Content-Length: 0\r\nExpect: 100-continue\r\n", Kind::Fixed, 0, true},
      {"Transfer-Encoding: CHUNKED\r\n", Kind::Chunked, 0, false},
      {"Transfer-Encoding: gzip, chunked\r\n", Kind::Chunked, 0, false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Kind::Chunked, 0, false},
      {"Transfer-Encoding: chunked\r\nExpect: 100-Continue\r\n", Kind::Chunked, 0, false},
  };
  for (const auto& c : cases) {
    auto d = head("POST /up HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(d) << c.headers << d.error().message;
    EXPECT_EQ(d->framing.kind, c.kind) << c.headers;
    EXPECT_EQ(d->framing.length, c.length) << c.headers;
    EXPECT_EQ(d->framing.expect_continue, c.expect_continue) << c.headers;
  }
}

TEST(ServerDecodeHead, KeepsNonAsciiValuesPercentEncoded) {
  quil_base::log::ScopedCapture cap;
  auto d = head("GET / HTTP/1.1\r\nHost: h\r\nX-City: Z\xC3\xBCrich 8\r\nX-Plain: a, b; c=d\r\n"
                "Authorization: Bearer s\xC3\xA9" "cret\r\n\r\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request.headers().first("x-city"), "Z%C3%BCrich%208");
  EXPECT_EQ(d->request.headers().first("x-plain"), "a, b; c=d");
  EXPECT_EQ(cap.capture().count("got non ascii header: X-City, header value is not ASCII", Level::Warn), 1u);
  // no header value reaches the log through this warning: any header (a token header
  // of the application's own) may carry a credential
  EXPECT_EQ(cap.capture().count("cret"), 0u);
  EXPECT_EQ(cap.capture().count("rich"), 0u);
  EXPECT_EQ(cap.capture().count("got non ascii header: Authorization, ", Level::Warn), 1u);
}

TEST(ServerDecodeHead, AcceptsValidHostForms) {
  for (std::string_view host : {"h", "h:1", "h:", "127.0.0.1:8080", "[::1]", "[fe80::1]:1325", "a-b.c_d~e", "x%41y"})
    EXPECT_TRUE(is_valid_host_header(host)) << host;
  for (std::string_view host : {"", ":80", "[::1", "[]", "a b", "a/b", "a\\b", "[::1]x", "h:1:2", "[::1]:8a"})
    EXPECT_FALSE(is_valid_host_header(host)) << host;
}

namespace {

HttpResult<std::optional<DecodedRequest>> decode_pieces(std::vector<std::string> pieces) {
  auto reader = std::make_shared<BufReader>(std::make_shared<h1test::ScriptStream>(std::move(pieces)));
  return run(decode(reader));
}

}  // namespace

TEST(ServerDecode, ReadsHeadsUpToTheirLimit) {
  auto head_of = [](size_t total) {
    std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  auto ok = decode_pieces({head_of(8191)});
  ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error().message);
  for (const std::string& bad : {head_of(8192), "GET /" + std::string(9000, 'a')}) {
    auto r = decode_pieces({bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Head byte length should be less than 8kb");
  }
  // The peer ending the stream inside a head gives no request and no error, and a
  // head ending in LF LF is not complete.
  for (const std::string& partial :
       {std::string(""), std::string("GET /ind"), std::string("GET / HTTP/1.1\r\nHost: h\r\n"),
        std::string("GET / HTTP/1.1\nHost: h\n\n")}) {
    auto r = decode_pieces({partial});
    ASSERT_TRUE(r) << partial;
    EXPECT_FALSE(*r) << partial;
  }
}

// A reset before any byte of a head is the peer going away; inside a head it is a failure.
TEST(ServerDecode, APeerResetBetweenRequestsEndsQuietly) {
  IoFailure reset;
  reset.kind = IoErrorKind::ConnectionReset;
  reset.text = "Connection reset by peer (os error 104)";
  auto quiet = run(decode(std::make_shared<BufReader>(std::make_shared<h1test::ScriptStream>(std::vector<std::string>{}, reset))));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  auto inside = run(decode(std::make_shared<BufReader>(
      std::make_shared<h1test::ScriptStream>(std::vector<std::string>{"GET / HT"}, reset))));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().io_kind, IoErrorKind::ConnectionReset);
}

TEST(ServerDecode, GivesABodyItsContentType) {
  auto with_body = decode_pieces({"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"});
  ASSERT_TRUE(with_body && *with_body);
  EXPECT_EQ((*with_body)->request.headers().first("content-type"), "application/octet-stream");
  EXPECT_EQ((*with_body)->request.body().len(), 2u);
  auto own = decode_pieces({"POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/x\r\nContent-Length: 2\r\n\r\nhi"});
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->request.headers().first("content-type"), "text/x");
  auto none = decode_pieces({"GET / HTTP/1.1\r\nHost: h\r\n\r\n"});
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE((*none)->request.headers().contains("content-type"));
  EXPECT_TRUE((*none)->body.is_empty());
}

// ---- response encoder ----

namespace {

struct Encoded {
  IoResult<std::string> bytes;
  std::vector<size_t> sizes;
};

Encoded encode_response(Response res, Method method = Method::Get, size_t buf_len = 8192) {
  ResponseEncoder enc(std::move(res), method);
  Encoded out{std::string(), {}};
  std::vector<uint8_t> buf(buf_len);
  for (;;) {
    auto n = run(enc.read(buf));
    if (!n) return Encoded{std::unexpected(n.error()), out.sizes};
    if (*n == 0) return out;
    out.sizes.push_back(*n);
    out.bytes->append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Body reader_body(std::vector<std::string> pieces, std::optional<uint64_t> len) {
  return Body::from_reader(std::make_unique<h1test::PiecesReader>(std::move(pieces)), len);
}

}  // namespace

TEST(ResponseEncoder, WritesSortedHeadersAndFramesTheBody) {
  FixedDate date;
  const std::string d = "date: " + std::string(kDate) + "\r\n";
  struct Case {
    std::string name;
    std::function<Response()> make;
    Method method;
    std::string wire;
  };
  std::vector<Case> cases;
  cases.push_back({"fixed", [] {
                     Response r(200);
                     r.headers().insert("content-type", "text/plain");
                     r.set_body(Body::from_bytes("hello"));
                     return r;
                   },
                   Method::Get, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-type: text/plain\r\n" + d + "\r\nhello"});
  cases.push_back({"chunked", [] {
                     Response r(200);
                     r.set_body(reader_body({"ab", "c"}, std::nullopt));
                     return r;
                   },
                   Method::Get,
                   "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n" + d +
                       "transfer-encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"});
  cases.push_back({"own content-length on a body without length", [] {
                     Response r(200);
                     r.headers().insert("Content-Length", "3");
                     r.set_body(reader_body({"abc"}, std::nullopt));
                     return r;
                   },
                   Method::Get,
                   "HTTP/1.1 200 OK\r\ncontent-length: 3\r\ncontent-type: application/octet-stream\r\n" + d +
                       "transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"});
  cases.push_back({"own date, two values, capitals", [] {
                     Response r(404);
                     r.headers().insert("Date", "Mon, 01 Jan 2001 00:00:00 GMT");
                     r.headers().append("X-Multi", "1");
                     r.headers().append("x-multi", "2");
                     return r;
                   },
                   Method::Get,
                   "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: Mon, 01 Jan 2001 00:00:00 GMT\r\nx-multi: "
                   "1\r\nx-multi: 2\r\n\r\n"});
  cases.push_back({"head", [] {
                     Response r(200);
                     r.set_body(Body::from_string("not sent"));
                     return r;
                   },
                   Method::Head,
                   "HTTP/1.1 200 OK\r\ncontent-length: 8\r\ncontent-type: text/plain;charset=utf-8\r\n" + d + "\r\n"});
  cases.push_back({"head chunked", [] {
                     Response r(200);
                     r.set_body(reader_body({"x"}, std::nullopt));
                     return r;
                   },
                   Method::Head,
                   "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n" + d +
                       "transfer-encoding: chunked\r\n\r\n"});
  // No body and no framing headers on 204, 304 and 1xx, whatever the handler set.
  cases.push_back({"204", [] {
                     Response r(204);
                     r.headers().insert("content-length", "5");
                     r.set_body(Body::from_bytes("xxxxx"));
                     return r;
                   },
                   Method::Get, "HTTP/1.1 204 No Content\r\ncontent-type: application/octet-stream\r\n" + d + "\r\n"});
  cases.push_back({"304", [] {
                     Response r(304);
                     r.headers().insert("transfer-encoding", "chunked");
                     return r;
                   },
                   Method::Get, "HTTP/1.1 304 Not Modified\r\n" + d + "\r\n"});
  cases.push_back({"101", [] {
                     Response r(101);
                     r.headers().insert("upgrade", "websocket");
                     return r;
                   },
                   Method::Get, "HTTP/1.1 101 Switching Protocols\r\n" + d + "upgrade: websocket\r\n\r\n"});
  for (auto& c : cases) {
    auto e = encode_response(c.make(), c.method);
    ASSERT_TRUE(e.bytes) << c.name;
    EXPECT_EQ(*e.bytes, c.wire) << c.name;
  }
}

TEST(ResponseEncoder, OneByteBufferAndShortBodies) {
  FixedDate date;
  auto one = encode_response(Response(200), Method::Get, 1);
  ASSERT_TRUE(one.bytes);
  EXPECT_EQ(one.sizes.size(), one.bytes->size());
  // A body shorter than its declared length would desynchronise the connection.
  Response r(200);
  r.set_body(reader_body({"abc"}, 10));
  auto e = encode_response(std::move(r));
  ASSERT_FALSE(e.bytes);
  EXPECT_EQ(e.bytes.error().kind, IoErrorKind::UnexpectedEof);
}

// h11 (as a client) reads a run of our responses on one connection.
TEST(ResponseEncoder, H11ParsesOurResponses) {
  if (!h1test::have_python_h11()) GTEST_SKIP() << "python3-h11 is missing";
  std::string wire;
  {
    Response a(200);
    a.set_body(Body::from_string("first"));
    wire += *encode_response(std::move(a)).bytes;
    Response b(201);
    b.headers().insert("x-kind", "chunked");
    b.set_body(reader_body({std::string(10000, 'c'), "tail"}, std::nullopt));
    wire += *encode_response(std::move(b)).bytes;
    wire += *encode_response(Response(204)).bytes;
    Response d(200);
    d.set_body(Body::from_string("after head"));
    wire += *encode_response(std::move(d), Method::Head).bytes;
  }
  h1test::TempDir dir;
  auto path = dir.write("wire.bin", wire);
  auto r = h1test::run_python(dir, R"PY(
import sys, h11
c = h11.Connection(h11.CLIENT)
c.receive_data(open(sys.argv[1], "rb").read())
for method in ["GET", "GET", "GET", "HEAD"]:
    c.send(h11.Request(method=method, target="/", headers=[("Host", "x")]))
    c.send(h11.EndOfMessage())
    data = b""
    while True:
        e = c.next_event()
        if isinstance(e, h11.Response): status = e.status_code
        elif isinstance(e, h11.Data): data += e.data
        elif isinstance(e, h11.EndOfMessage): break
        else: print("unexpected", e); sys.exit(1)
    print(status, len(data), data[-5:].decode())
    c.start_next_cycle()
)PY", path.string());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "200 5 first\n201 10004 ctail\n204 0 \n200 0 \n");
}

// ---- connection loop ----

namespace {

// Collects what `s` reads until its stream ends.
asio::awaitable<void> read_all(std::shared_ptr<PipeStream> s, std::string& out) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

struct LoopResult {
  std::string output;  // everything the server wrote until it closed
  HttpResult<void> result = http_fail("not finished");
};

ServerOptions no_timeout() {
  ServerOptions o;
  o.head_timeout.reset();
  return o;
}

// Runs the connection loop over a pipe: the client writes `writes` (then ends its
// half) and collects the server's output.
LoopResult serve(std::vector<std::string> writes, Endpoint ep, ServerOptions opts = no_timeout()) {
  asio::io_context io(1);
  auto [client, server] = make_pipe();
  LoopResult out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Dropping the last handle closes the server's end, unless an upgrade took it.
        StreamPtr conn = std::move(server);
        out.result = co_await accept(conn, ep, opts);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& w : writes) (void)co_await client->write_all(bytes(w));
        client->shutdown_write();
        co_await read_all(client, out.output);
      },
      asio::detached);
  io.run();
  return out;
}

// Answers with the method and path, and the body when it reads it.
Endpoint echo(bool read_body = true) {
  return [read_body](Request& req) -> asio::awaitable<HttpResult<Response>> {
    std::string text = std::string(method_name(req.method())) + " " + std::string(req.url().path());
    if (read_body) {
      auto body = co_await req.body().read_to_string(1 << 20);
      if (!body) co_return http_fail(body.error().text);
      if (!body->empty()) text += " [" + *body + "]";
      auto trailers = co_await req.recv_trailers();
      if (trailers && !trailers->empty()) text += " " + trailers->debug_string();
    }
    Response res(200);
    res.set_body(Body::from_string(text));
    co_return res;
  };
}

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\ncontent-type: text/plain;charset=utf-8\r\ndate: " + std::string(kDate) + "\r\n\r\n" + std::string(body);
}

}  // namespace

TEST(ServerLoop, ServesRequestsInOrderOnOneConnection) {
  FixedDate date;
  // separate writes, one pipelined write, and a head split across writes
  auto r = serve({"GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
                  "GET /b HTTP/1.1\r\nHost: h\r\n\r\nPOST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
                  "GET /d HTTP/1.1\r\nHo",
                  "st: h\r\n\r\n"},
                 echo());
  EXPECT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.output, ok("GET /a") + ok("GET /b") + ok("POST /c [xyz]") + ok("GET /d"));
}

// The requests of one connection are built over the storage of the one before: each
// handler sees what the same request on a connection of its own gives (method, URL,
// fields, body), also after a handler kept a request by moving it out.
TEST(ServerLoop, EachRequestOfAConnectionIsItsOwn) {
  FixedDate date;
  const std::vector<std::string> heads = {
      "GET /a/long/path/name?token=abcdefabcdefabcdef#frag HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nX-A: 2\r\n"
      "User-Agent: a-client-with-a-long-name/1.0\r\nCookie: c=1\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: other.example:81\r\nX-A: 3\r\n\r\n",
      "GET /kept HTTP/1.1\r\nHost: h\r\nX-B: b\r\n\r\n",
      "GET /after?q HTTP/1.1\r\nhost: h\r\n\r\n",
      // The same target again, after its handler changed the URL it was given.
      "GET /again HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /again HTTP/1.1\r\nHost: h\r\n\r\n",
      // The same target on another host.
      "GET /again HTTP/1.1\r\nHost: h2\r\n\r\n",
      // Names of the fields before in other letter cases and places, a value repeated.
      "GET /case HTTP/1.1\r\nX-A: 4\r\nHOST: h\r\nx-a: 5\r\nX-B: b\r\n\r\n",
      "GET /case HTTP/1.1\r\nx-b: b\r\nHost: h\r\n\r\n",
  };
  auto describe = [](const Request& req) {
    return std::string(method_name(req.method())) + " " + req.url().as_str() + " " + req.headers().debug_string();
  };
  std::vector<std::string> seen;
  std::vector<Request> kept;
  Endpoint ep = [&](Request& req) -> asio::awaitable<HttpResult<Response>> {
    std::string view = describe(req);
    auto body = co_await req.body().read_to_string(1 << 10);
    view += " body=" + (body ? *body : "failed");
    view += req.has_trailers() ? " trailers" : "";
    seen.push_back(view);
    if (req.url().path() == "/kept") kept.push_back(std::move(req));
    else if (req.url().path() == "/again") req.url().set_query("changed");
    co_return Response(204);
  };
  std::string wire;
  for (const auto& h : heads) {
    const std::string request = h + (h.starts_with("POST") ? "xyz" : "");
    wire += request;
    EXPECT_TRUE(serve({request}, ep).result);
  }
  const std::vector<std::string> alone = std::move(seen);
  ASSERT_EQ(alone.size(), heads.size());
  seen.clear();
  kept.clear();
  auto r = serve({wire}, ep);
  EXPECT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(seen, alone);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].url().path(), "/kept");
  EXPECT_EQ(kept[0].headers().first("x-b"), "b");
}

// A response's fields are kept for the next one of its thread: the next one starts
// empty, whatever the one before held.
TEST(ServerTypes, AReleasedResponseLeavesNothingToTheNext) {
  FixedDate date;
  {
    Response old(404);
    old.set_version(Version::Http1_0);
    old.headers().append("x-old", "1");
    old.headers().append("x-old", "2");
    old.headers().insert("a-very-long-header-name-of-the-old-one", "a value longer than the inline room");
    old.set_body(Body::from_string("old body"));
    (void)old.attach_upgrade();
    (void)old.take_trailers_sender();
  }
  Response fresh(200);
  EXPECT_EQ(fresh.status(), 200);
  EXPECT_FALSE(fresh.version());
  EXPECT_TRUE(fresh.headers().empty());
  EXPECT_EQ(fresh.body().len(), std::optional<uint64_t>(0));
  EXPECT_FALSE(fresh.has_upgrade());
  EXPECT_FALSE(fresh.has_trailers());
  fresh.headers().append("x-old", "3");
  EXPECT_EQ(fresh.headers().get("x-old")->size(), 1u);
  EXPECT_EQ(encode_head(fresh), "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: " + std::string(kDate) +
                                    "\r\nx-old: 3\r\n\r\n");
}

// A header map keeps the storage of the fields it no longer holds: cleared or removed
// fields never come back, and the ones added over their storage hold only their own
// values.
TEST(ServerTypes, HeadersReuseNoStaleField) {
  Headers h;
  h.append("X-Multi", "1");
  h.append("x-multi", "2");
  h.append("x-gone", "g");
  h.append("x-last", "l");
  h.remove("X-GONE");
  EXPECT_EQ(h.debug_string(), "{\"x-multi\": [\"1\", \"2\"], \"x-last\": [\"l\"]}");
  EXPECT_FALSE(h.contains("x-gone"));
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.debug_string(), "{}");
  EXPECT_FALSE(h.get("x-multi"));
  h.insert("x-new", "n");
  h.append("x-multi", "3");
  EXPECT_EQ(h.debug_string(), "{\"x-new\": [\"n\"], \"x-multi\": [\"3\"]}");
  Headers copy = h;
  EXPECT_EQ(copy.debug_string(), h.debug_string());
  EXPECT_EQ(copy.size(), 2u);
}

TEST(ServerLoop, ClosesWhenAskedTo) {
  FixedDate date;
  const std::string next = "GET /never HTTP/1.1\r\nHost: h\r\n\r\n";
  // The response tells the client that the connection ends after it.
  auto by_request = serve({"GET /a HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n" + next}, echo());
  EXPECT_TRUE(by_request.result);
  EXPECT_EQ(by_request.output, "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 6\r\n"
                               "content-type: text/plain;charset=utf-8\r\ndate: " + std::string(kDate) + "\r\n\r\nGET /a");
  // "close" beside another token does not count
  auto listed = serve({"GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n" + next}, echo());
  EXPECT_EQ(listed.output, ok("GET /a") + ok("GET /never"));
  Endpoint closing = [](Request&) -> asio::awaitable<HttpResult<Response>> {
    Response res(200);
    res.headers().insert("connection", "close");
    co_return res;
  };
  auto by_response = serve({"GET /a HTTP/1.1\r\nHost: h\r\n\r\n" + next}, closing);
  EXPECT_EQ(by_response.output,
            "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 0\r\ndate: " + std::string(kDate) + "\r\n\r\n");
}

TEST(ServerLoop, DiscardsTheBodyTheHandlerLeft) {
  FixedDate date;
  quil_base::log::ScopedCapture cap;
  auto r = serve({"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                  "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nGET\r\n0\r\nT: 1\r\n\r\n"
                  "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"},
                 echo(false));
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.output, ok("POST /a") + ok("POST /b") + ok("GET /c"));
  EXPECT_EQ(cap.capture().count("discarded 5 unread request body bytes", Level::Trace), 1u);
  EXPECT_EQ(cap.capture().count("discarded 3 unread request body bytes", Level::Trace), 1u);
  EXPECT_EQ(cap.capture().count("wrote ", Level::Trace), 3u);
}

TEST(ServerLoop, DeliversChunkedBodiesWithTrailers) {
  FixedDate date;
  auto r = serve({"PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n"
                  "X-Sum: 99\r\n\r\n"},
                 echo());
  EXPECT_EQ(r.output, ok(R"(PUT /up [abcdef] {"x-sum": ["99"]})"));
}

TEST(ServerLoop, BadHeadsGetNoResponse) {
  struct Case {
    std::string wire;
    std::string message;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\n", "Unsupported HTTP version 1.0"},
      {"GET / HTTP/1.1\r\nHost: h\r\nA b: c\r\n\r\n", "invalid header name"},
      // request smuggling attempts end the connection before anything is answered
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n"
       "Host: h\r\n\r\n",
       "Unexpected Content-Length header"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       "Unsupported Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    auto r = serve({c.wire}, echo());
    ASSERT_FALSE(r.result) << c.wire;
    EXPECT_EQ(r.result.error().message, c.message);
    EXPECT_EQ(r.output, "") << c.wire;
  }
}

TEST(ServerLoop, ABodyCutShortEndsTheConnection) {
  FixedDate date;
  auto r = serve({"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nshort"}, echo(false));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().io_kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.output, ok("POST /a"));
  auto read = serve({"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, echo(true));
  ASSERT_FALSE(read.result);
  EXPECT_EQ(read.result.error().message, "Unexpected EOF when decoding chunked data");
  EXPECT_EQ(read.output, "");
}

TEST(ServerLoop, HeadRequestsGetNoBody) {
  FixedDate date;
  auto r = serve({"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n"}, echo());
  std::string head_only = ok("HEAD /x");
  head_only.resize(head_only.size() - std::string("HEAD /x").size());
  EXPECT_EQ(r.output, head_only + ok("GET /y"));
}

TEST(ServerLoop, HandlerFailuresEndTheConnectionWithoutResponse) {
  Endpoint failing = [](Request&) -> asio::awaitable<HttpResult<Response>> { co_return http_fail("no route", 404); };
  auto r = serve({"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}, failing);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().status, 404);
  EXPECT_EQ(r.output, "");
  Endpoint throwing = [](Request&) -> asio::awaitable<HttpResult<Response>> {
    throw std::runtime_error("boom");
    co_return Response(200);
  };
  auto t = serve({"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}, throwing);
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().message, "request handler failed: boom");
}

namespace {

// A client that sends a head with "expect", then waits for the server before sending
// the body (as curl does), and collects everything it reads.
struct ContinueRun {
  std::string before_body;  // what arrived before the body was sent
  std::string after;        // what arrived afterwards, until the close
};

ContinueRun expect_continue(std::string head, std::string body, Endpoint ep) {
  asio::io_context io(1);
  auto [client, server] = make_pipe();
  ContinueRun out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        StreamPtr conn = std::move(server);
        (void)co_await accept(conn, ep, no_timeout());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await client->write_all(bytes(head));
        std::vector<uint8_t> buf(4096);
        // the first read is either the interim response or the final one
        auto n = co_await client->read_some(buf);
        if (n && *n > 0) out.before_body.assign(reinterpret_cast<const char*>(buf.data()), *n);
        (void)co_await client->write_all(bytes(body));
        client->shutdown_write();
        for (;;) {
          auto m = co_await client->read_some(buf);
          if (!m || *m == 0) break;
          out.after.append(reinterpret_cast<const char*>(buf.data()), *m);
        }
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace

TEST(ServerLoop, SendsContinueWhenTheHandlerReadsTheBody) {
  FixedDate date;
  auto r = expect_continue("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                           "hello", echo(true));
  EXPECT_EQ(r.before_body, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(r.after, ok("POST /up [hello]"));
}

// A handler that answers without reading the body: no interim response, and since the
// client will not send its body, the connection ends after the answer.
TEST(ServerLoop, AnswersWithoutContinueAndCloses) {
  FixedDate date;
  auto r = expect_continue("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                           "hello", echo(false));
  EXPECT_EQ(r.before_body, "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 8\r\ncontent-type: "
                           "text/plain;charset=utf-8\r\ndate: " + std::string(kDate) + "\r\n\r\nPOST /up");
  EXPECT_EQ(r.after, "");
}

TEST(ServerLoop, ContinueNeedsTheExactExpectation) {
  FixedDate date;
  auto r = serve({"POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nok"}, echo(true));
  EXPECT_EQ(r.output, ok("POST /up [ok]"));
  auto empty = serve({"POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"}, echo(true));
  EXPECT_EQ(empty.output, ok("POST /up"));
}

TEST(ServerLoop, HandsTheConnectionOverOnUpgrade) {
  FixedDate date;
  Endpoint upgrading = [](Request& req) -> asio::awaitable<HttpResult<Response>> {
    if (req.url().path() != "/ws") co_return Response(200);
    Response res(101);
    res.headers().insert("upgrade", "echo");
    auto rx = res.attach_upgrade();
    auto ex = co_await asio::this_coro::executor;
    // The upgraded connection echoes what it reads, upper-cased.
    asio::co_spawn(
        ex,
        [](OneShotReceiver<StreamPtr> rx) -> asio::awaitable<void> {
          auto conn = co_await rx.recv();
          if (!conn) co_return;
          std::vector<uint8_t> buf(64);
          for (;;) {
            auto n = co_await (*conn)->read_some(buf);
            if (!n || *n == 0) break;
            for (size_t i = 0; i < *n; ++i) buf[i] = uint8_t(std::toupper(buf[i]));
            (void)co_await (*conn)->write_all(std::span<const uint8_t>(buf.data(), *n));
          }
          (*conn)->close();
        }(std::move(rx)),
        asio::detached);
    co_return res;
  };
  // The bytes that follow the request in the same write belong to the new protocol.
  auto r = serve({"GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\nConnection: keep-alive, Upgrade\r\n\r\nframes", " more"},
                 upgrading);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.output, "HTTP/1.1 101 Switching Protocols\r\ndate: " + std::string(kDate) +
                          "\r\nupgrade: echo\r\n\r\nFRAMES MORE");
  // The same request answered with 200 is an ordinary exchange.
  auto plain = serve({"GET /other HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"
                      "GET /other HTTP/1.1\r\nHost: h\r\n\r\n"},
                     upgrading);
  const std::string empty_ok = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: " + std::string(kDate) + "\r\n\r\n";
  EXPECT_EQ(plain.output, empty_ok + empty_ok);
}

// The head time-out runs on the process clock: moving a ManualClock past 60 seconds
// ends a silent connection quietly, and a connection with a request in between lives on.
TEST(ServerLoop, HeadTimeoutEndsASilentConnection) {
  quil_base::base::ScopedManualClock clock;
  asio::io_context io(1);
  auto pipe = make_pipe();
  auto client = pipe.first;
  auto server = pipe.second;
  bool done = false;
  HttpResult<void> result = http_fail("not finished");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await accept(server, echo(), ServerOptions{});
        done = true;
        server->close();
      },
      asio::detached);
  auto settle = [&](std::chrono::milliseconds real) { io.run_for(real); };
  settle(20ms);
  // one request at 30 s restarts the limit
  clock->advance(30s);
  asio::co_spawn(io, client->write_all(bytes("GET / HTTP/1.1\r\nHost: h\r\n\r\n")), asio::detached);
  settle(120ms);
  clock->advance(59s);
  settle(120ms);
  EXPECT_FALSE(done);
  clock->advance(2s);
  for (int i = 0; i < 40 && !done; ++i) settle(50ms);
  ASSERT_TRUE(done);
  EXPECT_TRUE(result) << result.error().message;
}

TEST(ServerLoop, WithoutTimeoutASilentClientKeepsItsConnection) {
  quil_base::base::ScopedManualClock clock;
  asio::io_context io(1);
  auto pipe = make_pipe();
  auto client = pipe.first;
  auto server = pipe.second;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await accept(server, echo(), no_timeout());
        done = true;
      },
      asio::detached);
  io.run_for(20ms);
  clock->advance(std::chrono::hours(1));
  io.run_for(100ms);
  EXPECT_FALSE(done);
  client->close();
  io.run_for(100ms);
  EXPECT_TRUE(done);
}

// h11 (as a client) writes a run of requests; our server reads each of them right.
TEST(ServerLoop, ReadsWhatH11Writes) {
  if (!h1test::have_python_h11()) GTEST_SKIP() << "python3-h11 is missing";
  FixedDate date;
  h1test::TempDir dir;
  auto r = h1test::run_python(dir, R"PY(
import sys, h11
out = b""
c = h11.Connection(h11.CLIENT)
def cycle(req, *body):
    global out
    out += c.send(req)
    for b in body: out += c.send(b)
    # pretend the answer came, so the next request may go
    c.receive_data(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    while not isinstance(c.next_event(), h11.EndOfMessage): pass
    c.start_next_cycle()
cycle(h11.Request(method="GET", target="/first?x=1", headers=[("Host", "h")]), h11.EndOfMessage())
cycle(h11.Request(method="POST", target="/fixed", headers=[("Host", "h"), ("Content-Length", "6")]),
      h11.Data(data=b"abc"), h11.Data(data=b"def"), h11.EndOfMessage())
cycle(h11.Request(method="PUT", target="/chunked", headers=[("Host", "h"), ("Transfer-Encoding", "chunked")]),
      h11.Data(data=b"12345"), h11.Data(data=b"678"), h11.EndOfMessage(headers=[("X-Trailer", "t")]))
sys.stdout.write(out.hex())
)PY");
  ASSERT_EQ(r.status, 0);
  std::string wire;
  for (size_t i = 0; i + 1 < r.out.size(); i += 2) wire.push_back(char(std::stoi(r.out.substr(i, 2), nullptr, 16)));
  auto res = serve({wire}, echo());
  EXPECT_TRUE(res.result);
  EXPECT_EQ(res.output, ok("GET /first") + ok("POST /fixed [abcdef]") + ok(R"(PUT /chunked [12345678] {"x-trailer": ["t"]})"));
}

namespace {

// A client that sends `writes` and then holds its half open, collecting what the
// server writes; the loop runs under a ManualClock moved by the test.
struct HeldClient {
  asio::io_context io{1};
  std::shared_ptr<PipeStream> client;
  std::shared_ptr<PipeStream> server;
  std::string output;
  bool done = false;
  HttpResult<void> result = http_fail("not finished");

  HeldClient(Endpoint ep, ServerOptions opts) {
    auto pipe = make_pipe();
    client = pipe.first;
    server = pipe.second;
    asio::co_spawn(
        io,
        [this, ep, opts]() -> asio::awaitable<void> {
          result = co_await accept(server, ep, opts);
          done = true;
          server->close();
        },
        asio::detached);
    asio::co_spawn(io, read_all(client, output), asio::detached);
  }
  void send(std::string text) {
    asio::co_spawn(
        io, [this, text]() -> asio::awaitable<void> { (void)co_await client->write_all(bytes(text)); },
        asio::detached);
    settle();
  }
  void settle() { io.run_for(120ms); }
};

}  // namespace

// A request body that stops arriving ends the connection once it has sent nothing for
// the idle time-out, whether the handler reads the body or the loop discards it; without
// a rate floor, a body that keeps trickling in lives on.
TEST(ServerLoop, ABodyThatStopsSendingEndsTheConnection) {
  struct Case {
    const char* name;
    bool handler_reads;
    bool answered;  // the response went out before the loop discarded the body
  };
  for (const Case& c : {Case{"handler reads", true, false}, Case{"loop discards", false, true}}) {
    SCOPED_TRACE(c.name);
    FixedDate date;
    ServerOptions opts;  // 60 s for the head and for a silent body
    opts.body_min_rate = 0;  // the idle time-out alone
    HeldClient h(echo(c.handler_reads), opts);
    h.settle();
    h.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    date.clock->advance(40s);
    h.settle();
    h.send("de");  // progress restarts the limit
    date.clock->advance(40s);
    h.settle();
    EXPECT_FALSE(h.done);
    date.clock->advance(21s);
    for (int i = 0; i < 40 && !h.done; ++i) h.settle();
    ASSERT_TRUE(h.done);
    ASSERT_FALSE(h.result);
    EXPECT_EQ(h.result.error().io_kind, IoErrorKind::TimedOut) << h.result.error().message;
    EXPECT_EQ(h.output.empty(), !c.answered) << h.output;
  }
}

TEST(ServerLoop, WithoutBodyTimeoutASilentBodyWaits) {
  FixedDate date;
  ServerOptions opts;
  opts.body_idle_timeout.reset();
  opts.body_min_rate = 0;
  HeldClient h(echo(), opts);
  h.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  date.clock->advance(std::chrono::hours(1));
  h.settle();
  EXPECT_FALSE(h.done);
  h.send("cd");
  EXPECT_TRUE(h.output.starts_with("HTTP/1.1 200 OK\r\n")) << h.output;
  EXPECT_TRUE(h.output.ends_with("\r\n\r\nPOST /a [abcd]")) << h.output;
  h.client->close();
  h.settle();
  EXPECT_TRUE(h.done);
}

namespace {

// Answers 403 at once, reading nothing of the body: a request refused before its body
// matters (a missing token).
Endpoint refuse() {
  return [](Request&) -> asio::awaitable<HttpResult<Response>> {
    Response res(403);
    res.set_body(Body::from_string("no"));
    co_return res;
  };
}

}  // namespace

// A body that trickles in (one byte every 20 s, well inside the idle time-out) is cut
// once it falls below the rate floor after its grace time, whether the handler reads
// it or the loop discards it; a body at a sound rate is read to its end.
TEST(ServerLoop, ABodyBelowTheRateFloorIsCut) {
  struct Case {
    const char* name;
    bool handler_reads;
  };
  for (const Case& c : {Case{"handler reads", true}, Case{"loop discards", false}}) {
    SCOPED_TRACE(c.name);
    FixedDate date;
    ServerOptions opts;  // 1024 bytes/s after 5 s, 60 s idle
    HeldClient h(echo(c.handler_reads), opts);
    h.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nx");
    for (int i = 0; i < 8 && !h.done; ++i) {
      date.clock->advance(20s);
      h.settle();
      if (!h.done) h.send("y");
    }
    for (int i = 0; i < 40 && !h.done; ++i) h.settle();
    ASSERT_TRUE(h.done) << "a trickling body held the connection";
    ASSERT_FALSE(h.result);
    EXPECT_EQ(h.result.error().io_kind, IoErrorKind::TimedOut) << h.result.error().message;
  }
  // 2000 bytes a second for 5 s: above the floor all the way.
  FixedDate date;
  HeldClient h(echo(), ServerOptions{});
  h.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10000\r\n\r\n");
  for (int i = 0; i < 5; ++i) {
    date.clock->advance(1s);
    h.settle();
    h.send(std::string(2000, 'z'));
  }
  EXPECT_TRUE(h.output.starts_with("HTTP/1.1 200 OK\r\n")) << h.output.substr(0, 200);
  EXPECT_FALSE(h.done);
  h.client->close();
  for (int i = 0; i < 40 && !h.done; ++i) h.settle();
  EXPECT_TRUE(h.done);
}

// A refused request does not hold its connection for as long as its body takes: the
// reply says "connection: close", the loop discards at most a small bound of the rest
// (the connection counts as answered meanwhile) and ends, and a request pipelined
// behind a refused body is not served.
TEST(ServerLoop, ARefusedRequestDoesNotHoldTheConnection) {
  {
    FixedDate date;
    HeldClient h(refuse(), ServerOptions{});
    h.send("POST /bind HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\nx");
    EXPECT_TRUE(h.output.starts_with("HTTP/1.1 403 Forbidden\r\nconnection: close\r\n")) << h.output;
    // the issue's trickle: one byte every 20 s for 150 s
    for (int i = 0; i < 8 && !h.done; ++i) {
      date.clock->advance(20s);
      h.settle();
      if (!h.done) h.send("y");
    }
    for (int i = 0; i < 40 && !h.done; ++i) h.settle();
    EXPECT_TRUE(h.done) << "the refused request's body held the connection";
  }
  {
    FixedDate date;
    // all of a small body is there: discarded, then the connection ends
    auto r = serve({"POST /bind HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                    "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"},
                   refuse());
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.output, "HTTP/1.1 403 Forbidden\r\nconnection: close\r\ncontent-length: 2\r\n"
                        "content-type: text/plain;charset=utf-8\r\ndate: " + std::string(kDate) + "\r\n\r\nno");
  }
}

// What the loop discards of a body the handler left is bounded: a known rest beyond the
// bound ends the connection (announced), a chunked one ends it once the bound is read.
TEST(ServerLoop, DiscardsAtMostTheDrainBound) {
  FixedDate date;
  ServerOptions opts = no_timeout();
  opts.max_drain_bytes = 100;
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  auto fixed = serve({"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a') + next},
                     echo(false), opts);
  EXPECT_TRUE(fixed.result);
  EXPECT_EQ(fixed.output, "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 7\r\n"
                          "content-type: text/plain;charset=utf-8\r\ndate: " + std::string(kDate) + "\r\n\r\nPOST /a");
  auto within = serve({"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a') + next},
                      echo(false), opts);
  EXPECT_EQ(within.output, ok("POST /a") + ok("GET /next"));
  auto chunked = serve({"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
                        std::string(128, 'c') + "\r\n0\r\n\r\n" + next},
                       echo(false), opts);
  EXPECT_TRUE(chunked.result);
  EXPECT_EQ(chunked.output, ok("POST /a"));
}

namespace {

// Counts the write calls made on a stream.
class CountingStream : public AsyncStream {
 public:
  explicit CountingStream(std::shared_ptr<PipeStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  asio::awaitable<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override {
    ++writes;
    ++parts;
    return inner_->write_some(buf);
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const uint8_t> buf) override {
    ++writes;
    ++parts;
    return inner_->write_all(buf);
  }
  asio::awaitable<IoResult<void>> write_all_vectored(std::span<const std::span<const uint8_t>> ps) override {
    ++writes;
    for (const auto& p : ps) parts += p.empty() ? 0 : 1;
    return inner_->write_all_vectored(ps);
  }
  void cancel() override { inner_->cancel(); }
  void close() override { inner_->close(); }
  int writes = 0;
  // The pieces a stream that writes each part on its own (a transport stream, whose
  // every write is a package) would send.
  int parts = 0;

 private:
  std::shared_ptr<PipeStream> inner_;
};

}  // namespace

// A body held in memory, also one shared by many responses, goes out with its head in
// one write; a body read from a reader is streamed after the head. A small body (at most
// kJoinedBodyLimit bytes) is copied behind the head, so that even a stream without
// gathered writes sends the response as one piece; a larger one is written from where it
// lies.
TEST(ServerLoop, WritesHeadAndMemoryBodyTogether) {
  FixedDate date;
  auto page = std::make_shared<const std::string>(16384, 'p');
  constexpr size_t kLimit = MessageEncoder::kJoinedBodyLimit;
  struct Case {
    const char* name;
    std::function<Body()> body;
    int writes;
    int parts;
  };
  const Case cases[] = {
      {"owned", [] { return Body::from_string("hello"); }, 1, 1},
      {"at the limit", [] { return Body::from_string(std::string(kLimit, 'k')); }, 1, 1},
      {"above the limit", [] { return Body::from_string(std::string(kLimit + 1, 'k')); }, 1, 2},
      {"shared", [page] { return Body::from_shared(page, "text/plain;charset=utf-8"); }, 1, 2},
      {"empty", [] { return Body(); }, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    auto [client, server] = make_pipe(1 << 20);
    auto counting = std::make_shared<CountingStream>(server);
    Endpoint ep = [&c](Request&) -> asio::awaitable<HttpResult<Response>> {
      Response res(200);
      res.set_body(c.body());
      co_return res;
    };
    std::string out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await accept(counting, ep, no_timeout());
          counting->close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await client->write_all(bytes("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
          co_await read_all(client, out);
        },
        asio::detached);
    io.run_for(2s);
    Body expected = c.body();
    auto mem = expected.memory_remaining();
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + std::string(reinterpret_cast<const char*>(mem.data()), mem.size())));
    EXPECT_NE(out.find("content-length: " + std::to_string(mem.size()) + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(counting->writes, c.writes);
    EXPECT_EQ(counting->parts, c.parts);
  }
  EXPECT_EQ(page.use_count(), 2);  // the cases' copy and ours: no response kept it
}

}  // namespace server_test

namespace server_test {

namespace {

// What the loop reports to its owner.
struct Recorder : ConnectionObserver {
  std::vector<bool> heads;  // each head's `pipelined`
  int write_waits = 0;
  int write_resumes = 0;
  bool head_received(bool pipelined) override {
    heads.push_back(pipelined);
    return true;
  }
  void write_waiting() override { ++write_waits; }
  bool write_resumed() override {
    ++write_resumes;
    return true;
  }
};

// A client that pipelines requests and reads nothing until told to, over a pipe of
// `capacity` bytes each way, as a socket whose buffers are full; the loop runs under
// a ManualClock moved by the test.
struct NonReadingClient {
  asio::io_context io{1};
  std::shared_ptr<PipeStream> client;
  std::shared_ptr<PipeStream> server;
  Recorder recorder;
  std::string output;
  bool done = false;
  HttpResult<void> result = http_fail("not finished");

  NonReadingClient(Endpoint ep, ServerOptions opts, size_t capacity) {
    auto pipe = make_pipe(capacity);
    client = pipe.first;
    server = pipe.second;
    asio::co_spawn(
        io,
        [this, ep, opts]() -> asio::awaitable<void> {
          result = co_await accept(server, ep, opts, &recorder);
          done = true;
          server->close();
        },
        asio::detached);
  }
  void send(std::string text) {
    asio::co_spawn(
        io, [this, text]() -> asio::awaitable<void> { (void)co_await client->write_all(bytes(text)); },
        asio::detached);
    settle();
  }
  void start_reading() {
    asio::co_spawn(io, read_all(client, output), asio::detached);
    settle();
  }
  void settle() { io.run_for(120ms); }
};

std::string requests(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  return text;
}

}  // namespace

// A peer that pipelines requests and reads none of the answers: the loop answers as
// much as the connection takes, then its write waits and no further request is read;
// once the write has waited the write time-out (30 s by default, on the process clock),
// the connection ends with TimedOut. The same for a response streamed from a reader.
// A peer that starts reading within the time-out gets every answer.
TEST(ServerLoop, APeerThatDoesNotReadItsAnswersIsClosedAfterTheWriteTimeout) {
  const std::string body(300, 'a');
  struct Case {
    const char* name;
    bool streamed;
  };
  for (const Case& c : {Case{"in memory", false}, Case{"streamed", true}}) {
    SCOPED_TRACE(c.name);
    int answered = 0;
    Endpoint ep = [&](Request&) -> asio::awaitable<HttpResult<Response>> {
      ++answered;
      Response res(200);
      if (c.streamed) res.set_body(Body::from_reader(std::make_unique<h1test::PiecesReader>(std::vector{body}), std::nullopt));
      else res.set_body(Body::from_string(body));
      co_return res;
    };
    for (bool reads_late : {false, true}) {
      SCOPED_TRACE(reads_late ? "reads after 20 s" : "never reads");
      FixedDate date;
      NonReadingClient h(ep, ServerOptions{}, 1024);
      answered = 0;
      h.send(requests(40));
      for (int i = 0; i < 40 && h.recorder.write_waits == 0; ++i) h.settle();
      // At most what the pipe holds was answered (plus the one whose write waits).
      EXPECT_LE(answered, 1024 / 300 + 1);
      EXPECT_GE(answered, 1);
      EXPECT_EQ(h.recorder.write_waits, 1);
      EXPECT_FALSE(h.done);
      ASSERT_TRUE(date.clock->wait_deadline(30s));
      // (the loop runs only while the test settles it: the clock is moved, then the loop
      // runs its timer)
      date.clock->advance(20s);
      h.settle();
      EXPECT_FALSE(h.done);
      if (reads_late) {
        h.start_reading();
        for (int i = 0; i < 40 && answered < 40; ++i) h.settle();
        EXPECT_EQ(answered, 40);
        EXPECT_FALSE(h.done);
        EXPECT_EQ(h.recorder.write_resumes, h.recorder.write_waits);
        h.client->close();
        for (int i = 0; i < 40 && !h.done; ++i) h.settle();
        EXPECT_TRUE(h.done);
        continue;
      }
      date.clock->advance(10s);
      for (int i = 0; i < 40 && !h.done; ++i) h.settle();
      ASSERT_TRUE(h.done);
      ASSERT_FALSE(h.result);
      EXPECT_EQ(h.result.error().io_kind, IoErrorKind::TimedOut);
      EXPECT_EQ(h.result.error().message, kWriteTimeoutText);
      EXPECT_LE(answered, 1024 / 300 + 1);
    }
  }
}

// The owner hears which heads were read ahead, before the reply to the request before
// them went out (the peer pipelines); a head that arrives on its own is not.
TEST(ServerLoop, TellsTheOwnerWhichHeadsWerePipelined) {
  FixedDate date;
  Recorder recorder;
  asio::io_context io(1);
  auto [client, server] = make_pipe();
  asio::co_spawn(
      io, [&, server = server]() -> asio::awaitable<void> { (void)co_await accept(server, echo(), ServerOptions{}, &recorder); },
      asio::detached);
  std::string out;
  asio::co_spawn(io, read_all(client, out), asio::detached);
  auto send = [&](std::string text) {
    asio::co_spawn(
        io, [&, text]() -> asio::awaitable<void> { (void)co_await client->write_all(bytes(text)); }, asio::detached);
    io.run_for(120ms);
  };
  send(requests(1));
  send(requests(3));
  send(requests(1));
  EXPECT_EQ(recorder.heads, (std::vector<bool>{false, false, true, true, false}));
  // every answer went out at once
  EXPECT_EQ(recorder.write_waits, 0);
  client->close();
  io.run_for(120ms);
}

}  // namespace server_test
