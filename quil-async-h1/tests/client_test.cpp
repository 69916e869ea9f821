/*
 * Checks the HTTP/1.1 client in both directions: requests are pulled out of client::Encoder and
 * compared byte for byte, and scripted reads go through client::decode to check head, body and
 * error text. client::connect, which joins the two, is then run on a scripted stream and last over
 * loopback TCP against small python servers. The coroutines are driven through run, so the tests
 * read as plain sequential code. Decoding gives a Response whose body is still unread; the body,
 * and after it the trailers, are fetched in a later step. Tests that need python or h11 skip
 * themselves when it is missing.
 */
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "quil_async_h1/client/client.h"
#include "quil_async_h1/client/encoder.h"
#include "quil_async_h1/tcp_stream.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "test_support.h"

namespace client_test {

using namespace quil_async_h1;
using h1test::run;
using h1test::ScriptStream;
using quil_base::log::Level;

namespace {

Request make_request(Method m, std::string_view url) {
  auto u = Url::parse(url);
  EXPECT_TRUE(u) << url;
  return Request(m, std::move(*u));
}

// The whole request as the encoder hands it out through a buffer of `buf_len` bytes.
IoResult<std::string> encode(Request req, size_t buf_len = 8192, std::vector<size_t>* sizes = nullptr) {
  client::Encoder enc(std::move(req));
  std::string out;
  std::vector<uint8_t> buf(buf_len);
  // A read of 0 bytes is the encoder's end mark. On an error the text gathered so far is dropped
  // and only the error is returned.
  for (;;) {
    auto n = run(enc.read(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // One entry per non-empty read, so the entries add up to the length of the returned text.
    if (sizes) sizes->push_back(*n);
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// `head_request` says that the answer belongs to a HEAD request, whose announced length brings no
// body. Success here covers the head only: body_of reads the rest in a second run, and a body that
// breaks off shows up there.
HttpResult<Response> decode(std::vector<std::string> pieces, bool head_request = false) {
  return run(client::decode(std::make_shared<ScriptStream>(std::move(pieces)), head_request));
}

IoResult<std::string> body_of(Response& r) { return run(h1test::read_all(r.body())); }

}  // namespace

TEST(RequestEncoder, WritesHostFirstAndFramesTheBody) {
  // These requests have no body, so `head` is all that the encoder gives, blank line included;
  // even a GET gets "content-length: 0".
  struct Case {
    Method method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head;
  };
  // Names go out in lower case and sorted, and the values of one name keep the order they were
  // added in: Zeta, alpha, alpha, B becomes alpha: 1, alpha: 2, b, zeta. The host line drops a
  // default port (h:80 gives h) and keeps others. A CONNECT target names the port even when it is
  // the default, here 443. A fragment is not sent, but the bare "?" of an empty query is.
  const Case cases[] = {
      {Method::Get, "http://example.com", {}, "GET / HTTP/1.1\r\nhost: example.com\r\ncontent-length: 0\r\n\r\n"},
      {Method::Get, "http://H.example:8080/a%20b?q=1&r#frag", {},
       "GET /a%20b?q=1&r HTTP/1.1\r\nhost: h.example:8080\r\ncontent-length: 0\r\n\r\n"},
      {Method::Get, "http://h:80/x?", {}, "GET /x? HTTP/1.1\r\nhost: h\r\ncontent-length: 0\r\n\r\n"},
      {Method::Post, "http://[::1]:1325/bind", {{"Zeta", "z"}, {"alpha", "1"}, {"alpha", "2"}, {"B", "b"}},
       "POST /bind HTTP/1.1\r\nhost: [::1]:1325\r\nalpha: 1\r\nalpha: 2\r\nb: b\r\ncontent-length: 0\r\nzeta: z\r\n\r\n"},
      {Method::Connect, "https://proxy.example", {},
       "CONNECT proxy.example:443 HTTP/1.1\r\nhost: proxy.example\r\ncontent-length: 0\r\nproxy-connection: "
       "keep-alive\r\n\r\n"},
      // a caller's Host stays as it is, whatever its case, and there is only one
      {Method::Get, "http://h:81/", {{"HOST", "other:9"}},
       "GET / HTTP/1.1\r\nhost: other:9\r\ncontent-length: 0\r\n\r\n"},
      // a name that sorts below "0" goes before host
      {Method::Get, "http://h/", {{"!x", "1"}}, "GET / HTTP/1.1\r\n!x: 1\r\nhost: h\r\ncontent-length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Request req = make_request(c.method, c.url);
    for (const auto& [k, v] : c.headers) ASSERT_TRUE(req.headers().append(k, v));
    auto out = encode(std::move(req));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.head) << c.url;
  }
}

TEST(RequestEncoder, HandsOutPiecesAsLargeAsTheBuffer) {
  Request req = make_request(Method::Post, "http://h/p");
  req.set_body(Body::from_string("0123456789abcdef"));
  std::vector<size_t> sizes;
  // The head is 89 bytes and the body 16, so 105 bytes leave as ten reads of 10 and one of 5. The
  // ninth read takes the last 9 bytes of the head and the first of the body, so it is full only if
  // the encoder goes on into the body within one read.
  auto out = encode(std::move(req), 10, &sizes);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "POST /p HTTP/1.1\r\nhost: h\r\ncontent-length: 16\r\ncontent-type: text/plain;charset=utf-8\r\n\r\n"
            "0123456789abcdef");
  // The last piece may be short and is left out here. Writing `i + 1 < size()` rather than `i <
  // size() - 1` keeps the unsigned bound from wrapping if there were no reads.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 10u);
  EXPECT_LE(sizes.back(), 10u);
}

TEST(RequestEncoder, ChunksABodyWithoutLengthAndRefusesAShortOne) {
  Request req = make_request(Method::Post, "http://h/up");
  // With no length given the encoder cannot write content-length and turns to chunked. Each piece
  // of the reader becomes a chunk of its own, "abc" with size 3 and "defg" with size 4, and the 0
  // chunk ends the body.
  req.set_body(Body::from_reader(std::make_unique<h1test::PiecesReader>(std::vector<std::string>{"abc", "defg"}),
                                 std::nullopt));
  auto out = encode(std::move(req));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "POST /up HTTP/1.1\r\nhost: h\r\ncontent-type: application/octet-stream\r\ntransfer-encoding: "
            "chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");

  // A body that ends before its declared length must not pass for a whole one.
  Request short_req = make_request(Method::Post, "http://h/up");
  // The reader ends after 3 of the 10 declared bytes. A peer would take the next 7 bytes on the
  // connection for the missing part, so the encoder has to report an error instead of its end
  // mark.
  short_req.set_body(Body::from_reader(std::make_unique<h1test::PiecesReader>(std::vector<std::string>{"abc"}), 10));
  auto bad = encode(std::move(short_req));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::UnexpectedEof);
}

// h11 parses the requests we write.
TEST(RequestEncoder, H11ParsesOurRequests) {
  if (!h1test::have_python_h11()) GTEST_SKIP() << "python3-h11 is missing";
  Request a = make_request(Method::Post, "http://h.example:8080/a/b?x=1");
  // Two spellings of one name: both values must come out under x-multi, in this order.
  a.headers().append("X-Multi", "1");
  a.headers().append("x-multi", "2");
  a.set_body(Body::from_string("fixed body"));
  Request b = make_request(Method::Put, "http://h.example/c");
  b.set_body(Body::from_reader(std::make_unique<h1test::PiecesReader>(std::vector<std::string>{"chunk-1 ", "chunk-2"}),
                               std::nullopt));
  auto wa = encode(std::move(a));
  auto wb = encode(std::move(b));
  // Both results are dereferenced below, so a failed encoding has to stop the test here.
  ASSERT_TRUE(wa && wb);
  h1test::TempDir dir;
  // The two requests lie back to back as on a kept-alive connection, so wrong framing of the first
  // would also spoil the second. The script answers each request because h11 starts a new cycle
  // only after both sides have finished the current one.
  auto path = dir.write("wire.bin", *wa + *wb);
  auto r = h1test::run_python(dir, R"PY(
import sys, h11
c = h11.Connection(h11.SERVER)
c.receive_data(open(sys.argv[1], "rb").read())
for _ in range(2):
    data = b""
    while True:
        e = c.next_event()
        if isinstance(e, h11.Request):
            print(e.method.decode(), e.target.decode(), [(k.decode(), v.decode()) for k, v in e.headers])
        elif isinstance(e, h11.Data): data += e.data
        elif isinstance(e, h11.EndOfMessage): print(repr(data.decode())); break
        else: print("unexpected", e); sys.exit(1)
    c.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
    c.send(h11.EndOfMessage())
    c.start_next_cycle()
)PY", path.string());
  ASSERT_EQ(r.status, 0) << r.out;
  // h11 removes the chunk framing, so the two pieces of the second body are printed as one string.
  EXPECT_EQ(r.out,
            "POST /a/b?x=1 [('host', 'h.example:8080'), ('content-length', '10'), ('content-type', "
            "'text/plain;charset=utf-8'), ('x-multi', '1'), ('x-multi', '2')]\n'fixed body'\n"
            "PUT /c [('host', 'h.example'), ('content-type', 'application/octet-stream'), ('transfer-encoding', "
            "'chunked')]\n'chunk-1 chunk-2'\n");
}

TEST(ClientDecode, ReadsHeadAndBody) {
  struct Case {
    std::vector<std::string> pieces;
    uint16_t status;
    std::string body;
  };
  // Transfer codings before the final chunked are not undone: with "gzip, chunked" only the chunk
  // framing is removed and "abc" is handed over as it stands. Lines may end in a bare LF, and
  // header names and the word chunked match in any letter case.
  const Case cases[] = {
      // head and body in one read: the body's first bytes came with the head
      {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, "hello"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "\r\nhe", "llo"}, 200, "hello"},
      {{"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}, 200, "ok"},
      {{"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nok"}, 200, "ok"},
      {{"HTTP/1.1 200 OK\r\ncontent-length: 9\r\nContent-Length: 3\r\n\r\nabcdefghi"}, 200, "abc"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 200, ""},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 200, "abc"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 200, "abc"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 200, "abc"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"}, 200, "z"},
      // not chunked at the end, or no framing at all: the body runs to the close
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", " bytes"}, 200, "raw bytes"},
      {{"HTTP/1.1 200 OK\r\n\r\nuntil", " close"}, 200, "until close"},
      // interim responses before the final one are skipped
      {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok"},
      {{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n!"}, 201, "!"},
      // these carry no body whatever they announce
      {{"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nnext!"}, 204, ""},
      {{"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"}, 304, ""},
      {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes"}, 101, ""},
  };
  // The body is read for each case too, since a wrong choice of framing often leaves the head
  // looking right and shows only in the text.
  for (const auto& c : cases) {
    auto r = decode(c.pieces);
    ASSERT_TRUE(r) << c.pieces[0] << ": " << r.error().message;
    EXPECT_EQ(r->status(), c.status) << c.pieces[0];
    auto body = body_of(*r);
    ASSERT_TRUE(body) << c.pieces[0];
    EXPECT_EQ(*body, c.body) << c.pieces[0];
  }
  // A HEAD answer announces a length but carries nothing.
  auto head = decode({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, true);
  ASSERT_TRUE(head);
  // The length is a known 0, neither the announced 5 nor unknown, so nobody waits for bytes that
  // will not come.
  EXPECT_EQ(head->body().len(), 0u);
}

TEST(ClientDecode, RejectsBadResponses) {
  auto head_of = [](size_t total) {
    // a status line, one header filling the head to `total` bytes, and the blank line
    std::string start = "HTTP/1.1 200 OK\r\nX: ";
    // The 4 bytes taken off are the two line ends added after the filler. `start` has 20 bytes, so
    // a total of 8192 gives 8168 filler bytes; `total` must be at least 24 or the unsigned
    // subtraction wraps.
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  std::string many = "HTTP/1.1 200 OK\r\n";
  // Each of these lines has at most 9 bytes, so 129 of them stay far below the 8 kB limit and it
  // is the count that fails.
  for (int i = 0; i < 129; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  struct Case {
    std::vector<std::string> pieces;
    std::string message;
  };
  // The text tells a close before the first byte ("connection closed") from one inside a head
  // ("empty response"). The 9000-byte header has no end at all: the size limit must strike without
  // waiting for one. In the UTF-8 case 0xC3 opens a two-byte sequence that 0x28 cannot continue,
  // hence 1 bad byte at index 0 of the value. The 20-digit length is above the largest 64-bit
  // number.
  const Case cases[] = {
      {{}, "connection closed"},
      {{"HTTP/1.1 200 OK\r\n"}, "empty response"},
      // LF CR LF does not end a head
      {{"HTTP/1.1 200 OK\n\r\n"}, "empty response"},
      {{head_of(8192)}, "Head byte length should be less than 8kb"},
      {{"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a')}, "Head byte length should be less than 8kb"},
      {{"HTTP/1.0 200 OK\r\n\r\n"}, "Unsupported HTTP version"},
      {{"HTTP/1.1 102 Processing\r\n\r\n"}, "Invalid status code"},
      {{"HTTP/1.1 208 Already Reported\r\n\r\n"}, "Invalid status code"},
      {{many}, "too many headers"},
      {{"HTTP/1.1 200 OK\r\nX: \xC3\x28\r\n\r\n"}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"}, "Unexpected Content-Length header"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"}, "invalid digit found in string"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello"}, "invalid digit found in string"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"}, "number too large to fit in target type"},
      {{"HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n"}, "invalid header name"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.pieces);
    // The first case has no pieces, so pieces[0] may be read only after the check; the cut to 60
    // characters keeps the long heads out of the failure output.
    ASSERT_FALSE(r) << (c.pieces.empty() ? "" : c.pieces[0].substr(0, 60));
    // All refusals share status 500, so only the message tells them apart.
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The counterpart of the 8192-byte case above: one byte less is accepted, which pins the limit
  // as "less than", not "at most".
  auto ok = decode({head_of(8191)});
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST(ClientDecode, KeepsNonAsciiValuesPercentEncoded) {
  // The capture must exist before decode runs, since the warning is logged while the head is being
  // read.
  quil_base::log::ScopedCapture cap;
  auto r = decode({"HTTP/1.1 200 OK\r\nX-Name: caf\xC3\xA9 1-2\r\nX-Plain: a b-c,d\r\nContent-Length: 0\r\n\r\n"});
  ASSERT_TRUE(r);
  // One non-ASCII character has the whole value encoded, not just that character: the space
  // becomes %20 and the hyphen %2D as well. The pure ASCII value below, with the same kinds of
  // characters, stays untouched.
  EXPECT_EQ(r->headers().first("x-name"), "caf%C3%A9%201%2D2");
  EXPECT_EQ(r->headers().first("x-plain"), "a b-c,d");
  EXPECT_EQ(cap.capture().count("got non ascii header: X-Name -- caf\xC3\xA9 1-2, ", Level::Warn), 1u);
}

TEST(ClientDecode, AddsDateAndContentType) {
  quil_base::base::ScopedManualClock clock;
  // The date header is filled from the process clock while decoding, so the clock has to be set
  // before decode is called.
  clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(784111777)));
  auto plain = decode({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->headers().first("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(plain->headers().first("content-type"), "application/octet-stream");
  // Headers that the server sent win over the defaults, and the date is kept without being parsed:
  // "yesterday" passes through.
  auto own = decode({"HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Type: text/html\r\nContent-Length: 1\r\n\r\nx"});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->headers().first("date"), "yesterday");
  EXPECT_EQ(own->headers().first("content-type"), "text/html");
  auto empty = decode({"HTTP/1.1 204 No Content\r\n\r\n"});
  ASSERT_TRUE(empty);
  // The default type is given only to an answer with a body; a 204 has none.
  EXPECT_FALSE(empty->headers().contains("content-type"));
}

TEST(ClientDecode, BodyCutShortIsAnError) {
  auto r = decode({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"});
  // The head is complete, so decoding succeeds; the 5 missing bytes are noticed only when the body
  // is read.
  ASSERT_TRUE(r);
  auto body = body_of(*r);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(ClientDecode, DeliversTrailersOfAChunkedBody) {
  auto r = decode({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Digest: d1\r\n\r\n"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_trailers());
  // The body is read first because the trailer lines stand behind the 0 chunk; they can be
  // delivered only once reading has got that far.
  auto trailers = run([](Response& res) -> asio::awaitable<std::optional<Trailers>> {
    auto body = co_await h1test::read_all(res.body());
    EXPECT_TRUE(body && *body == "hi");
    co_return co_await res.recv_trailers();
  }(*r));
  ASSERT_TRUE(trailers);
  EXPECT_EQ(trailers->first("x-digest"), "d1");
}

TEST(ClientConnect, WritesTheRequestThenReadsTheResponse) {
  auto stream = std::make_shared<ScriptStream>(std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  Request req = make_request(Method::Post, "http://h:1/x");
  // from_bytes brings application/octet-stream as the content type, where from_string brings
  // text/plain;charset=utf-8.
  req.set_body(Body::from_bytes("data"));
  auto r = run(client::connect(stream, std::move(req)));
  ASSERT_TRUE(r) << r.error().message;
  // The written bytes include the body, so connect has sent the whole request and not just its
  // head.
  EXPECT_EQ(stream->written,
            "POST /x HTTP/1.1\r\nhost: h:1\r\ncontent-length: 4\r\ncontent-type: application/octet-stream\r\n\r\ndata");
  EXPECT_EQ(*body_of(*r), "ok");

  auto broken = std::make_shared<ScriptStream>(std::vector<std::string>{});
  // The stream takes no bytes at all, so the very first write fails and the empty script of
  // answers is never what decides the result.
  broken->write_limit = 0;
  auto e = run(client::connect(broken, make_request(Method::Get, "http://h/")));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().status, 500);
  // The kind of the underlying failure survives beside the general status 500, so a caller can
  // tell a broken pipe from a malformed answer.
  EXPECT_EQ(e.error().io_kind, IoErrorKind::BrokenPipe);
  EXPECT_TRUE(e.error().message.starts_with("failed to copy the request to the stream")) << e.error().message;
}

namespace {

// Starts a python server script that prints its port and serves one connection.
struct PythonServer {
  // Non-null as long as the child has not been waited for. finish clears it, which keeps the
  // destructor from closing the same pipe twice.
  FILE* pipe = nullptr;
  // Stays 0 if the process did not start or printed no number; the tests check this before they
  // connect.
  uint16_t port = 0;
  PythonServer(const h1test::TempDir& dir, const std::string& script) {
    auto path = dir.write("server.py", script);
    pipe = popen((std::string(QUIL_PYTHON) + " -u " + path.string()).c_str(), "r");
    char line[64] = {};
    // Blocks until the script prints its port. The scripts print it only after their socket is
    // listening, so a client may connect as soon as the constructor returns.
    if (pipe && fgets(line, sizeof line, pipe)) port = uint16_t(std::atoi(line));
  }
  // Waits for the server to end; its exit status.
  int finish() {
    // pclose waits for the child and gives its wait status, 0 for a normal exit with code 0; -1
    // also stands for "no process".
    int st = pipe ? pclose(pipe) : -1;
    pipe = nullptr;
    return st;
  }
  // Reaps the child when a failed assertion leaves the test before finish. The scripts give up
  // after 20 seconds without a connection, which bounds this wait.
  ~PythonServer() {
    if (pipe) pclose(pipe);
  }
};

// Holds everything by value, because the Response and the stream it reads from end with the
// coroutine in fetch.
struct Fetched {
  uint16_t status = 0;
  Headers headers;
  std::string body;
  std::optional<Trailers> trailers;
};

// One exchange over a real TCP connection; the socket is gone when this returns.
HttpResult<Fetched> fetch(uint16_t port, Request req) {
  // `port` and `req` are parameters rather than captures, so they live in the coroutine's own
  // frame for as long as it runs.
  return run([](uint16_t port, Request req) -> asio::awaitable<HttpResult<Fetched>> {
    auto stream = co_await TcpStream::connect({asio::ip::make_address("127.0.0.1"), port});
    if (!stream) co_return http_fail("connect failed: " + stream.error().text);
    auto res = co_await client::connect(*stream, std::move(req));
    if (!res) co_return std::unexpected(res.error());
    // Must come before recv_trailers, as trailers follow the last chunk of the body.
    auto body = co_await h1test::read_all(res->body());
    if (!body) co_return http_fail("body: " + body.error().text);
    // (no co_await inside a braced initialiser: GCC 12 mishandles its temporaries)
    auto trailers = co_await res->recv_trailers();
    Fetched f{res->status(), res->headers(), std::move(*body), std::move(trailers)};
    co_return f;
  }(port, std::move(req)));
}

}  // namespace

// python's http.server answers in HTTP/1.0, which this client refuses.
TEST(ClientConnect, RefusesAnHttp10Server) {
  if (!std::filesystem::exists(QUIL_PYTHON)) GTEST_SKIP() << "no python3";
  h1test::TempDir dir;
  PythonServer srv(dir, R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
s.timeout = 20
print(s.server_address[1], flush=True)
s.handle_request()
)PY");
  ASSERT_NE(srv.port, 0);
  auto r = fetch(srv.port, make_request(Method::Get, "http://127.0.0.1:" + std::to_string(srv.port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unsupported HTTP version");
  // The script serves a single connection and then ends by itself, also when the client turns the
  // answer down; a traceback that ends python would show as a non-zero status.
  EXPECT_EQ(srv.finish(), 0);
}

// A real HTTP/1.1 server (h11 over a socket) answering with a chunked body and trailers,
// after an interim 100 response.
TEST(ClientConnect, ReadsAChunkedServer) {
  if (!h1test::have_python_h11()) GTEST_SKIP() << "python3-h11 is missing";
  h1test::TempDir dir;
  PythonServer srv(dir, R"PY(
import socket, h11
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
ls.settimeout(20)
print(ls.getsockname()[1], flush=True)
s, _ = ls.accept()
c = h11.Connection(h11.SERVER)
req = None
while True:
    e = c.next_event()
    if e is h11.NEED_DATA:
        c.receive_data(s.recv(65536))
    elif isinstance(e, h11.Request):
        req = e
    elif isinstance(e, h11.EndOfMessage):
        break
out = b"HTTP/1.1 100 Continue\r\n\r\n"
out += c.send(h11.Response(status_code=200, headers=[("Transfer-Encoding", "chunked"), ("X-Target", req.target)]))
for i in range(20):
    out += c.send(h11.Data(data=(b"%02d-" % i) * 500))
out += c.send(h11.EndOfMessage(headers=[("X-Trailer", "done")]))
s.sendall(out)
s.close()
)PY");
  ASSERT_NE(srv.port, 0);
  auto r = fetch(srv.port, make_request(Method::Get, "http://127.0.0.1:" + std::to_string(srv.port) + "/files/a?v=2"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // The server sends back the target it saw, which proves that path and query arrived unchanged.
  EXPECT_EQ(r->headers.first("x-target"), "/files/a?v=2");
  // 20 chunks of 500 times "00-", "01-" and so on, 1500 bytes each and 30000 in all. The number
  // differs from chunk to chunk, so a lost, doubled or swapped chunk changes the text.
  std::string expected;
  for (int i = 0; i < 20; ++i)
    for (int k = 0; k < 500; ++k) expected += fmt::format("{:02}-", i);
  EXPECT_EQ(r->body, expected);
  ASSERT_TRUE(r->trailers);
  EXPECT_EQ(r->trailers->first("x-trailer"), "done");
  EXPECT_EQ(srv.finish(), 0);
}

}  // namespace client_test
