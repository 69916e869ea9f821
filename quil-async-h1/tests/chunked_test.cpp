/*
 * Feeds hand-written, randomly split and h11-produced chunked bodies to the decoder, and compares
 * the encoder's output with exact bytes, size formulas and h11's reading of it. On the decoding
 * side the path is scripted pieces, a buffered reader, the chunked reader and a Body read to its
 * end, while trailers come out of a one-shot channel. On the encoding side a body of given pieces
 * is read through a buffer of chosen length, which bounds the size of each chunk. The h11 tests
 * are skipped where python lacks that module.
 */
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "quil_async_h1/chunked/decoder.h"
#include "quil_async_h1/chunked/encoder.h"
#include "test_support.h"

namespace chunked_test {

using namespace quil_async_h1;
using namespace quil_async_h1::chunked;
using h1test::run;
using h1test::ScriptStream;

namespace {

// What one decoding run leaves behind. A failed body is kept as an error for the test to inspect.
struct Decoded {
  IoResult<std::string> body;
  // Empty when nothing was sent or the receiver was dropped, which differs from a trailer section
  // without fields: that one arrives as an empty set, "{}".
  std::optional<Trailers> trailers;
  std::string left_over;  // bytes after the body, still in the connection's reader
};

// Runs one body through the decoder: `pieces` is the input as the stream hands it out, `read_size`
// goes to read_all.
Decoded decode_chunked(std::vector<std::string> pieces, size_t read_size = 8192, bool keep_receiver = true) {
  auto stream = std::make_shared<ScriptStream>(std::move(pieces));
  auto reader = std::make_shared<BufReader>(stream);
  auto [tx, rx] = one_shot<Trailers>();
  // Assigning over the receiver finishes the old one, which marks it gone in the shared state, so
  // a later send() returns false. The empty receiver put in its place makes try_recv() give
  // nullopt.
  if (!keep_receiver) rx = OneShotReceiver<Trailers>();
  Body body = Body::from_reader(std::make_unique<ChunkedReader>(reader, std::move(tx)), std::nullopt);
  // Braced initializers are evaluated left to right, and this relies on it: the body must be read
  // to its end before the trailers are taken without waiting and before the unread bytes are
  // looked at.
  Decoded d{run(h1test::read_all(body, read_size)), rx.try_recv(), h1test::text(reader->buffered())};
  return d;
}

std::string trailer_text(const Trailers& t) { return t.debug_string(); }

}  // namespace

TEST(ChunkedDecoder, DecodesBodiesAndTrailers) {
  struct Case {
    std::vector<std::string> pieces;
    size_t read_size;
    std::string body;
    std::string trailers;
  };
  // Sizes are hex in either case and may have leading zeros. In the trailer rows a repeated name
  // shows its last value, names come out in lower case, a value split across pieces is joined, and
  // bytes outside plain ASCII and spaces are percent-encoded: C3 A9 becomes %C3%A9, while the
  // invalid byte FF becomes the replacement character, %EF%BF%BD.
  const Case cases[] = {
      {{"0\r\n\r\n"}, 8192, "", "{}"},
      {{"5\r\nhello\r\n0\r\n\r\n"}, 2, "hello", "{}"},
      {{"A\r\n0123456789\r\n0\r\n\r\n"}, 8192, "0123456789", "{}"},
      {{"a\r\n0123456789\r\n0\r\n\r\n"}, 8192, "0123456789", "{}"},
      {{"0000a\r\n0123456789\r\n0\r\n\r\n"}, 8192, "0123456789", "{}"},
      {{"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}, 8192, "abcde", "{}"},
      // a size line without digits counts as the last chunk
      {{"\r\n\r\n"}, 8192, "", "{}"},
      // the peer ending right after the last size line ends the body, with no trailers
      {{"0\r\n"}, 8192, "", "{}"},
      {{"0\r\nA: 1\r\nA: 2\r\n\r\n"}, 8192, "", R"({"a": ["2"]})"},
      {{"0\r\nX-Sum: ab", "c\r\nY: z\r\n\r\n"}, 8192, "", R"({"x-sum": ["abc"], "y": ["z"]})"},
      {{"0\r\nX: caf\xC3\xA9 1\r\nBad: \xFF\r\n\r\n"}, 8192, "", R"({"x": ["caf%C3%A9%201"], "bad": ["%EF%BF%BD"]})"},
  };
  for (const auto& c : cases) {
    auto d = decode_chunked(c.pieces, c.read_size);
    ASSERT_TRUE(d.body) << c.pieces[0] << ": " << d.body.error().text;
    EXPECT_EQ(*d.body, c.body) << c.pieces[0];
    // Even a body without trailer fields must deliver a set.
    ASSERT_TRUE(d.trailers) << c.pieces[0];
    EXPECT_EQ(trailer_text(*d.trailers), c.trailers) << c.pieces[0];
  }
}

TEST(ChunkedDecoder, RejectsMalformedFraming) {
  struct Case {
    std::vector<std::string> pieces;
    IoErrorKind kind;
    std::string text;
  };
  // This value has no line end, so the input stops inside the trailer and the expected error is
  // the end of input.
  std::string long_trailer = "0\r\nX: " + std::string(8200, 'a');
  std::string many = "0\r\n";
  // Seventeen fields, t0 to t16, in an otherwise well-formed section, so their number is what gets
  // refused.
  for (int i = 0; i < 17; ++i) many += "t" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  // The message gives the offending byte in decimal: 59 is ';', 10 is LF, 32 is a space, 120 is
  // 'x', 104 is 'h' and 88 is 'X'. The overflow row has seventeen digits, one more than 64 bits
  // can hold when the first is not zero.
  const Case cases[] = {
      {{"5;ext=1\r\nhello\r\n0\r\n\r\n"}, IoErrorKind::InvalidData, "Unexpected byte 59; expected hex digit or CR"},
      {{"5\nhello\r\n0\r\n\r\n"}, IoErrorKind::InvalidData, "Unexpected byte 10; expected hex digit or CR"},
      {{"5 \r\nhello\r\n0\r\n\r\n"}, IoErrorKind::InvalidData, "Unexpected byte 32; expected hex digit or CR"},
      {{"x\r\n"}, IoErrorKind::InvalidData, "Unexpected byte 120; expected hex digit or CR"},
      {{"5\rhello"}, IoErrorKind::InvalidData, "Unexpected byte 104; expected LF"},
      {{"5\r\nhelloX\r\n"}, IoErrorKind::InvalidData, "Unexpected byte 88; expected CR"},
      {{"5\r\nhello\rX"}, IoErrorKind::InvalidData, "Unexpected byte 88; expected LF"},
      {{"1FFFFFFFFFFFFFFFF\r\n"}, IoErrorKind::InvalidData, "Chunk size overflowed 64 bits"},
      // sixteen digits F are a valid size; the stream then ends inside that chunk
      {{"FFFFFFFFFFFFFFFF\r\nabc"}, IoErrorKind::UnexpectedEof, "Unexpected EOF when decoding chunked data"},
      {{"5\r\nhel"}, IoErrorKind::UnexpectedEof, "Unexpected EOF when decoding chunked data"},
      {{"5"}, IoErrorKind::UnexpectedEof, "Unexpected EOF when decoding chunked data"},
      {{"5\r\nhello"}, IoErrorKind::UnexpectedEof, "Unexpected EOF when decoding chunked data"},
      {{"0\r\nA: 1\r\n"}, IoErrorKind::UnexpectedEof, "Unexpected EOF when decoding chunked data"},
      {{long_trailer}, IoErrorKind::UnexpectedEof, "Unexpected EOF when decoding chunked data"},
      {{many}, IoErrorKind::InvalidData, "too many headers"},
      {{"0\r\nBad Name: v\r\n\r\n"}, IoErrorKind::InvalidData, "invalid header name"},
  };
  for (const auto& c : cases) {
    auto d = decode_chunked(c.pieces);
    // The label is cut to 40 characters, since one input is over 8000 bytes long.
    ASSERT_FALSE(d.body) << c.pieces[0].substr(0, 40);
    EXPECT_EQ(d.body.error().kind, c.kind) << c.pieces[0].substr(0, 40);
    EXPECT_EQ(d.body.error().text, c.text) << c.pieces[0].substr(0, 40);
  }
}

// What follows the trailer section belongs to the next message on the connection.
TEST(ChunkedDecoder, LeavesTheNextMessageInTheReader) {
  // Everything comes in a single piece, so the reader has already buffered the next request line
  // when the body ends; the decoder must not consume it.
  auto d = decode_chunked({"3\r\nabc\r\n0\r\nT: 1\r\n\r\nGET / HTTP/1.1\r\n"});
  ASSERT_TRUE(d.body);
  EXPECT_EQ(*d.body, "abc");
  EXPECT_EQ(d.left_over, "GET / HTTP/1.1\r\n");
  auto plain = decode_chunked({"0\r\n\r\nNEXT"});
  ASSERT_TRUE(plain.body);
  EXPECT_EQ(plain.left_over, "NEXT");
}

TEST(ChunkedDecoder, EndsNormallyWithoutATrailersReceiver) {
  auto d = decode_chunked({"2\r\nok\r\n0\r\nT: 1\r\n\r\n"}, 8192, false);
  ASSERT_TRUE(d.body);
  EXPECT_EQ(*d.body, "ok");
}

// However the input is split, the result is the same.
TEST(ChunkedDecoder, ReadBoundariesDoNotMatter) {
  // The third chunk holds line ends as data: E is 14, made up of " in" (3), two CR LF pairs (4)
  // and "chunks." (7). A decoder that looked for line ends inside a chunk would fail here.
  const std::string wire = "4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nExpires: never\r\nX: y\r\n\r\n";
  // A fixed seed gives the same splits on every run, so a failing round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < wire.size()) {
      // Pieces of 1 to 7 bytes can part a CR from its LF. The last step may carry `pos` past the
      // end; substr stops at the end and the loop then finishes.
      size_t n = 1 + rng() % 7;
      pieces.push_back(wire.substr(pos, n));
      pos += n;
    }
    auto d = decode_chunked(pieces, 1 + rng() % 9);
    ASSERT_TRUE(d.body) << round << ": " << d.body.error().text;
    EXPECT_EQ(*d.body, "Wikipedia in\r\n\r\nchunks.");
    ASSERT_TRUE(d.trailers);
    EXPECT_EQ(trailer_text(*d.trailers), R"({"expires": ["never"], "x": ["y"]})");
  }
}

// python's h11 writes a chunked body with trailers; we must read exactly its data.
TEST(ChunkedDecoder, ReadsWhatH11Writes) {
  if (!h1test::have_python_h11()) GTEST_SKIP() << "python3-h11 is missing";
  h1test::TempDir dir;
  // The script prints hex, as the body holds every kind of byte value and would not survive text
  // output.
  auto r = h1test::run_python(dir, R"PY(
import sys, h11
c = h11.Connection(h11.SERVER)
c.receive_data(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
c.next_event()
out = c.send(h11.Response(status_code=200, headers=[("Transfer-Encoding", "chunked")]))
for i in range(1, 40):
    out += c.send(h11.Data(data=bytes((i * k) % 256 for k in range(i * 37))))
out += c.send(h11.EndOfMessage(headers=[("X-Checksum", "abc123"), ("X-Count", "39")]))
sys.stdout.write(out.hex())
)PY");
  ASSERT_EQ(r.status, 0);
  std::string wire;
  // Two hex digits make one byte.
  for (size_t i = 0; i + 1 < r.out.size(); i += 2) wire.push_back(char(std::stoi(r.out.substr(i, 2), nullptr, 16)));
  // The response head goes first; the 4 skips the blank line's CR LF CR LF, leaving the chunked
  // body alone.
  std::string body_wire = wire.substr(wire.find("\r\n\r\n") + 4);
  std::string expected;
  // Must stay in step with the script's loop: chunk i has i * 37 bytes, the k-th being i * k
  // modulo 256.
  for (int i = 1; i < 40; ++i)
    for (int k = 0; k < i * 37; ++k) expected.push_back(char((i * k) % 256));
  auto d = decode_chunked({body_wire.substr(0, 1000), body_wire.substr(1000)}, 300);
  ASSERT_TRUE(d.body) << d.body.error().text;
  EXPECT_EQ(*d.body, expected);
  ASSERT_TRUE(d.trailers);
  EXPECT_EQ(trailer_text(*d.trailers), R"({"x-checksum": ["abc123"], "x-count": ["39"]})");
}

TEST(ChunkedEncoder, PayloadSizeForBufferLengths) {
  // A chunk costs its hex digits plus 4 bytes for two CR LF pairs. With 20 bytes, 1 + 4 + 15 fits
  // exactly; with 21, a payload of 16 would need a second digit and 22 bytes, so it stays at 15.
  const std::pair<size_t, size_t> cases[] = {{6, 1},    {7, 2},      {16, 11},     {20, 15},     {21, 15},
                                             {22, 16},  {100, 94},   {1024, 1017}, {8192, 8184}, {65536, 65528}};
  for (auto [len, payload] : cases) {
    EXPECT_EQ(max_bytes_to_read(len), payload) << len;
    // and the chunk of that payload fills the buffer at most
    std::vector<uint8_t> buf(len, 'x');
    // Not an equality: for 21 bytes the chunk of 15 takes only 20.
    EXPECT_LE(frame_chunk(buf, payload), len) << len;
  }
}

namespace {
// Reads the encoder to its end with a buffer of `len` bytes; each read's output.
std::vector<std::string> encode_all(ChunkedEncoder& enc, size_t len) {
  std::vector<std::string> chunks;
  std::vector<uint8_t> buf(len);
  for (;;) {
    auto n = run(enc.read(buf));
    // A function that returns a value cannot use ASSERT_TRUE, so the failure is recorded here and
    // the next line leaves the loop.
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    chunks.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return chunks;
}
}  // namespace

TEST(ChunkedEncoder, OneChunkPerBodyRead) {
  {
    // Six bytes leave room for a payload of one, so "ab" needs two chunks before the closing one.
    ChunkedEncoder enc(Body::from_reader(std::make_unique<h1test::PiecesReader>(std::vector<std::string>{"ab"}), std::nullopt));
    EXPECT_EQ(encode_all(enc, 6), (std::vector<std::string>{"1\r\na\r\n", "1\r\nb\r\n", "0\r\n\r\n"}));
  }
  {
    std::string big(20000, 'z');
    ChunkedEncoder enc(Body::from_reader(std::make_unique<h1test::PiecesReader>(std::vector<std::string>{big}), std::nullopt));
    auto chunks = encode_all(enc, 8192);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].size(), 8192u);
    EXPECT_TRUE(chunks[0].starts_with("1FF8\r\nzzz"));
    EXPECT_TRUE(chunks[0].ends_with("zz\r\n"));
    // The third chunk carries what two full ones left: 20000 - 16368 = 3632, written as E30.
    EXPECT_TRUE(chunks[2].starts_with(fmt::format("{:X}\r\n", 20000 - 2 * 8184)));
    EXPECT_EQ(chunks[3], "0\r\n\r\n");
  }
  {
    auto reader = std::make_unique<h1test::PiecesReader>(std::vector<std::string>{std::string(300, 'q')});
    // Borrowed pointer: the encoder's body owns the reader from the move on, so it is valid only
    // while `enc` lives.
    auto* raw = reader.get();
    ChunkedEncoder enc(Body::from_reader(std::move(reader), std::nullopt));
    auto chunks = encode_all(enc, 8192);
    ASSERT_EQ(chunks.size(), 2u);
    // 300 is 12C in hex, without leading zeros.
    EXPECT_EQ(chunks[0], "12C\r\n" + std::string(300, 'q') + "\r\n");
    int reads = raw->reads;
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(run(enc.read(buf)), size_t(0));  // done: the reader is not asked again
    EXPECT_EQ(raw->reads, reads);
  }
  {
    ChunkedEncoder enc(Body::from_reader(std::make_unique<h1test::PiecesReader>(std::vector<std::string>{}), std::nullopt));
    EXPECT_EQ(encode_all(enc, 64), (std::vector<std::string>{"0\r\n\r\n"}));
  }
}

TEST(ChunkedEncoderDeathTest, RefusesBuffersBelowSixBytes) {
  // The smallest chunk with data is one digit, CR LF, one byte, CR LF: 6 bytes. The call runs in a
  // child process, which has to die with this message.
  EXPECT_DEATH(max_bytes_to_read(5),
               "buffers of length 5 are too small for this implementation. if this is a problem for you, please "
               "open an issue");
}

// Our chunked output, with random chunk sizes, is read back exactly by h11.
TEST(ChunkedEncoder, H11ReadsOurChunks) {
  if (!h1test::have_python_h11()) GTEST_SKIP() << "python3-h11 is missing";
  std::mt19937 rng(5);
  std::string data;
  std::vector<std::string> pieces;
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 1 to 3000 and the characters from ' ' to 'Q', so the data is printable
    // ASCII that the script can decode and print unchanged.
    std::string p(rng() % 3000 + 1, char(' ' + i));
    data += p;
    pieces.push_back(p);
  }
  ChunkedEncoder enc(Body::from_reader(std::make_unique<h1test::PiecesReader>(pieces), std::nullopt));
  // The encoder writes only the body, so h11 needs a head in front that announces the chunked
  // coding.
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A buffer of 1000 bounds the payload at 993 (3E1): 3 digits + 4 + 993.
  for (const auto& c : encode_all(enc, 1000)) wire += c;
  h1test::TempDir dir;
  auto path = dir.write("wire.bin", wire);
  auto r = h1test::run_python(dir, R"PY(
import sys, h11
c = h11.Connection(h11.CLIENT)
c.send(h11.Request(method="GET", target="/", headers=[("Host", "x")]))
c.send(h11.EndOfMessage())
c.receive_data(open(sys.argv[1], "rb").read())
data = b""
while True:
    e = c.next_event()
    if isinstance(e, h11.Data): data += e.data
    elif isinstance(e, h11.EndOfMessage): print("EOM"); break
    elif e is h11.NEED_DATA: print("NEED_DATA"); break
sys.stdout.write(data.decode())
)PY", path.string());
  ASSERT_EQ(r.status, 0);
  // "EOM" is printed ahead of the data, so a missing last chunk would show up as NEED_DATA even if
  // all the data arrived.
  EXPECT_EQ(r.out, "EOM\n" + data);
}

}  // namespace chunked_test
