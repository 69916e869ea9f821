// TCP streams on loopback: the record format on the wire (checked against openssl), the
// send and receive queue tables, bad records from a peer, refused second reads and
// writes, per-direction shutdown, read coalescing on the manual clock, and a large
// transfer each way.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/encoding.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/files.h"
#include "quil_zav/stream/tcp.h"
#include "quil_zav/stream/tcp_cipher.h"
#include "tcp_stream_support.h"

namespace stream_tcp_test {

namespace {

using quil_testing::eventually;
using namespace std::chrono_literals;
using namespace quil_zav::stream;
using quil_base::IoErrorKind;
using quil_base::crypto::AesKey;
using Bytes = std::vector<uint8_t>;
using tcp_stream_test::block;
using tcp_stream_test::Flag;
using tcp_stream_test::Socket;

// One generator step per byte, of which the low eight bits are kept. The same seed gives the same
// bytes on each call, so a test can name its data by size and seed.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Turns the polled read into a blocking call for the test thread. The count is 0 once the remote
// ended its direction and nothing is left; an error means the receive side is closed or the read
// was refused. It must not run on the io thread, whose tasks deliver the bytes it waits for.
IoResult<size_t> read_some(TcpStream& s, std::span<uint8_t> buf) {
  return block<size_t>([&](const Waker& w) { return s.read(w, buf); });
}
// The count may be smaller than `buf`, because a write takes at most one batch. Callers that need
// the whole buffer sent go through write_all.
IoResult<size_t> write_some(TcpStream& s, std::span<const uint8_t> buf) {
  return block<size_t>([&](const Waker& w) { return s.write(w, buf); });
}
// Goes on until every byte was accepted, which is not yet the same as sent. With the default
// limits a buffer of 600000 bytes takes two passes: 257 * 2048 = 526336 bytes in the first, the
// other 73664 in the second. An empty buffer is true without a write.
bool write_all(TcpStream& s, std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto n = write_some(s, buf);
    if (!n || *n == 0) return false;
    buf = buf.subspan(*n);
  }
  return true;
}
// Reads until `n` bytes came or the stream ends.
Bytes read_n(TcpStream& s, size_t n) {
  // Sized for the full request and cut to what came at the end, so a short result tells the caller
  // that the stream ended or failed early.
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    auto r = read_some(s, std::span<uint8_t>(out).subspan(got));
    // An error and the end of the stream both stop the loop. A test that must tell them apart
    // reads once more with read_some.
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// Plain blocking reads on the raw end of a pair, with a deadline.
Bytes raw_read(Socket& s, size_t n, std::chrono::milliseconds limit = 10s) {
  Bytes out;
  out.reserve(n);
  // The deadline is fixed once for the whole call, so a peer that sends a byte now and then cannot
  // stretch the wait beyond `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t buf[65536];
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before the poll, since poll takes a negative timeout as no timeout at all and would
    // wait forever.
    if (left <= 0ms) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Asks for no more than is still missing. Bytes after the first `n` stay in the socket, so a
    // later raw_read still finds what a stream sent beyond the expected records.
    const ssize_t k = ::recv(s.native_handle(), buf, std::min(sizeof buf, n - out.size()), 0);
    // 0 is the peer's end and -1 an error; both give back what was read so far.
    if (k <= 0) break;
    out.insert(out.end(), buf, buf + k);
  }
  return out;
}
// True when the raw end sees the peer's end of its direction within `limit`.
bool raw_sees_eof(Socket& s, std::chrono::milliseconds limit = 10s) {
  // Poll reports the end of a direction as readable too, so the recv below has to tell the end
  // from data.
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  uint8_t b;
  // Just a return of 0 is an orderly end. A waiting data byte gives 1 and is consumed, and a reset
  // gives -1, so the caller first reads all the records it expects and then asks for the end.
  return ::recv(s.native_handle(), &b, 1, 0) == 0;
}
// The function is void because ASSERT_FALSE returns from it on failure. That leaves this helper,
// not the calling test, which goes on with the failure recorded.
void raw_write(Socket& s, std::span<const uint8_t> b) {
  std::error_code ec;
  asio::write(s, asio::buffer(b.data(), b.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
}

// The record lengths of a run of whole records.
std::vector<size_t> record_lengths(std::span<const uint8_t> wire) {
  std::vector<size_t> out;
  size_t p = 0;
  while (p + 2 <= wire.size()) {
    // The length word is big-endian and counts the ciphertext without its own two bytes. Bytes 08
    // 10 give 2064, so the next record starts 2066 bytes further on.
    const size_t len = (size_t(wire[p]) << 8) | wire[p + 1];
    out.push_back(len);
    p += 2 + len;
  }
  // A cut last record takes `p` past the end and a lone trailing byte leaves it one short, so both
  // show as a difference here.
  EXPECT_EQ(p, wire.size()) << "wire bytes end inside a record";
  return out;
}

// Sized once and written in place: g++ 12 -O2 took an insert after a two-byte list
// initialiser for a write past that first allocation (-Warray-bounds).
Bytes frame(std::span<const uint8_t> ciphertext) {
  Bytes out(2 + ciphertext.size());
  // High byte first: a ciphertext of 2064 bytes gets the word 08 10. The casts keep 16 bits, so
  // the ciphertext may be at most 65535 bytes long.
  out[0] = uint8_t(ciphertext.size() >> 8);
  out[1] = uint8_t(ciphertext.size());
  std::copy(ciphertext.begin(), ciphertext.end(), out.begin() + 2);
  return out;
}

// The output is a whole number of 16-byte blocks and always longer than the input, since at least
// one byte of padding is added: 100 bytes become 112, and 16 become 32.
Bytes encrypt(const AesKey& key, std::span<const uint8_t> plain) {
  Bytes out(AesKey::padded_len(plain.size()));
  auto n = key.encrypt(plain, out, plain.size());
  EXPECT_TRUE(n.has_value());
  return out;
}

// openssl's own AES-256-CBC of `plain` under the key bytes 0-31 and the IV bytes 32-47.
std::optional<Bytes> openssl_encrypt(const AesKey& key, std::span<const uint8_t> plain) {
  quil_testing::TempDir dir("stream_tcp_");
  const auto in = dir.path() / "plain";
  const auto out = dir.path() / "cipher";
  quil_testing::write_text(in, std::string(plain.begin(), plain.end()));
  // The key object holds the AES key and the IV in one run of bytes. Each record is encrypted from
  // that same IV, which is why a single record can be checked without the ones before it.
  const auto k = key.as_slice();
  // With -K and -iv the key and IV are used as given. No password is turned into a key and no salt
  // header is written, so the output file is exactly the ciphertext with its padding.
  const std::string cmd = "openssl enc -aes-256-cbc -K " + quil_base::base::hex_encode(k.first(32)) + " -iv " +
                          quil_base::base::hex_encode(k.subspan(32, 16)) + " -in " + in.string() + " -out " +
                          out.string();
  // A failed command gives nullopt, so the tests can report that openssl did not run instead of
  // showing a mismatch of bytes.
  if (quil_testing::run(cmd) != 0) return std::nullopt;
  const auto text = quil_testing::read_text(out);
  return Bytes(text.begin(), text.end());
}

// The record cipher runs up to eight records side by side; each record must still be
// exactly the CBC encryption of it alone. Layouts of records of equal and mixed lengths
// (runs of 1 to 11, so that every interleave width and the leftovers run), in place
// and apart, against the key's own one-by-one encryption and the path without the
// processor's AES instructions; openssl enc checks every record of the full group and
// of a mixed group on its own.
TEST(TcpRecordCipherTest, EveryRecordOfAGroupIsItsOwnCbcEncryption) {
  const AesKey key = AesKey::random();
  // The second argument turns the accelerated path off, which the next line checks. Whether `fast`
  // is accelerated depends on the processor, so the test does not demand it and just names it in
  // its messages.
  const TcpRecordCipher fast(key), plain(key, false);
  EXPECT_FALSE(plain.accelerated());
  // The lengths sit on the padding edges: 0 and 15 bytes pad to 16, while 16 and 17 pad to 32. The
  // largest, 65519, pads to 65520, the last multiple of the block that a 16-bit length can hold.
  const std::vector<std::vector<size_t>> layouts = {
      std::vector<size_t>(8, 2048), std::vector<size_t>(11, 2048), {1},  {0, 16, 15, 17},
      {2048, 2048, 904},            {5, 5, 5, 5, 5, 5, 5},          {32, 32, 31, 31, 31, 4096, 65519}};
  uint32_t seed = 40;
  for (const auto& lens : layouts) {
    SCOPED_TRACE(testing::PrintToString(lens));
    std::vector<Bytes> src, expect;
    for (size_t n : lens) {
      src.push_back(random_bytes(n, ++seed));
      Bytes e = src.back();
      // inplace_encrypt writes the padding behind the plaintext, so the buffer has to have its
      // padded length before the call, with the plaintext length passed separately.
      e.resize(AesKey::padded_len(n));
      ASSERT_TRUE(key.inplace_encrypt(e, n));
      expect.push_back(std::move(e));
    }
    // Both ciphers are held to the same `expect`, so an error in the interleaved path shows as a
    // difference from the key's own encryption and not as two paths that agree with each other.
    for (const TcpRecordCipher* c : {&fast, &plain}) {
      for (bool in_place : {false, true}) {
        std::vector<Bytes> out;
        std::vector<TcpRecordCipher::Record> recs;
        for (size_t i = 0; i < lens.size(); ++i) {
          if (in_place) {
            out.push_back(src[i]);
            // One byte 0xEE behind the ciphertext is the guard. For 5 bytes the buffer becomes 17
            // long: the plaintext, 11 bytes of 0xEE where the padding goes, and the guard. The
            // cipher must therefore write the padding itself.
            out.back().resize(AesKey::padded_len(lens[i]) + 1, 0xEE);
          } else {
            out.emplace_back(AesKey::padded_len(lens[i]) + 1, 0xEE);
          }
        }
        // In place, source and destination are the same pointer. Apart, the source is `src[i]`,
        // which has to stay as it is because the later passes and openssl use it again.
        for (size_t i = 0; i < lens.size(); ++i)
          recs.push_back({in_place ? out[i].data() : src[i].data(), out[i].data(), lens[i]});
        ASSERT_TRUE(c->encrypt(recs));
        for (size_t i = 0; i < lens.size(); ++i) {
          EXPECT_EQ(out[i].back(), 0xEE) << "record " << i << " wrote past its ciphertext";
          // The guard is taken off after its check, so that the comparison covers exactly the
          // ciphertext.
          out[i].pop_back();
          EXPECT_EQ(out[i], expect[i]) << "record " << i << (in_place ? " in place" : " apart")
                                       << (c->accelerated() ? " accelerated" : " one by one");
        }
      }
    }
    // The layouts with eight or three records are the full group of 2048-byte records and {2048,
    // 2048, 904}. openssl runs once per record, 11 times in all; the other layouts rest on the
    // key's own encryption, which these records tie to openssl.
    if (lens.size() == 8 || lens.size() == 3) {
      for (size_t i = 0; i < lens.size(); ++i) {
        auto ref = openssl_encrypt(key, src[i]);
        ASSERT_TRUE(ref.has_value()) << "openssl enc failed";
        EXPECT_EQ(*ref, expect[i]) << "record " << i;
      }
    }
  }
}

// One io thread runs the tasks of the streams while the test body polls or blocks on its own
// thread. What the helpers make is also held in `streams_` and `raws_`, so a socket or stream
// outlives a test's local pointers until TearDown has joined the io thread.
class TcpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the work guard run() would return at once, because nothing is queued yet, and tasks
    // started later would find no thread to run them.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Streams are dropped here on the test thread: stop the loop first, then release
    // what the test holds; the task frames go with the io_context. A manual clock goes
    // only once no task can read it.
    work_.reset();
    // Releasing the work guard is not enough, since tasks that wait for a socket or a timer also
    // keep run() going. stop() makes it return with those tasks still suspended.
    io_.stop();
    // After the join no handler runs any more, so the containers below can be cleared without a
    // lock.
    thread_.join();
    streams_.clear();
    raws_.clear();
    manual_.reset();
  }

  // Installs the manual clock on the first call and gives the same one afterwards. A test that
  // drives time calls it before it makes a stream, so that the stream's times come from this clock
  // from the start. Tests that do not call it run on real time.
  quil_base::base::ManualClock& manual_clock() {
    if (!manual_) manual_.emplace();
    return **manual_;
  }

  std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> socket_pair() {
    // Qualified with its namespace because the member function of the same name hides it here.
    auto p = tcp_stream_test::socket_pair(io_, io_);
    EXPECT_TRUE(p.error.empty()) << p.error;
    raws_.push_back(p.a);
    raws_.push_back(p.b);
    return {p.a, p.b};
  }

  // Every stream of a test gets the same `key_`, so two streams can read each other, and a test
  // can encrypt or decrypt on the raw end with that key.
  std::shared_ptr<TcpStream> stream_on(std::shared_ptr<Socket> s, StreamConfig config = {}) {
    auto r = TcpStream::create_with(std::move(s), key_, config, [this](const quil_base::Error& e) {
      // The stream reports its break from the io thread while the test thread may be counting the
      // entries, hence the lock.
      std::lock_guard l(mu_);
      breaks_.push_back(e.to_string());
    });
    EXPECT_TRUE(r.has_value());
    streams_.push_back(*r);
    return *r;
  }

  // A stream on one end and the raw socket on the other.
  std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<Socket>> stream_and_raw(StreamConfig config = {}) {
    auto [a, b] = socket_pair();
    return {stream_on(a, config), b};
  }
  std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>> stream_pair(StreamConfig config = {}) {
    // Both ends get the same configuration and share the key, so each can act as sender and
    // receiver.
    auto [a, b] = socket_pair();
    return {stream_on(a, config), stream_on(b, config)};
  }

  // Runs on the io thread what was queued there before, then what that queued in turn,
  // `rounds` deep.
  void drain_io(int rounds = 4) {
    // The post goes behind what is already queued, and get() waits until it has run. Handlers
    // queued by that earlier work land behind the post, so each further round covers one more
    // step. On the io thread itself get() would wait for a handler that cannot start.
    for (int i = 0; i < rounds; ++i) asio::post(io_, asio::use_future).get();
  }

  // Declared first and so destroyed last, after the sockets, streams and work guard that refer to
  // it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  // A new key for each test, so expected ciphertext is computed during the test and never written
  // down as a constant.
  AesKey key_ = AesKey::random();
  std::vector<std::shared_ptr<Socket>> raws_;
  std::vector<std::shared_ptr<TcpStream>> streams_;
  // Guards `breaks_`, which the io thread fills and the test thread reads.
  std::mutex mu_;
  // One entry per break report, so its size shows whether a stream reported once or more often.
  std::vector<std::string> breaks_;
  std::optional<quil_base::base::ScopedManualClock> manual_;
};

// ---- the wire --------------------------------------------------------------------

TEST_F(TcpStreamTest, FiveThousandBytesLeaveAsThreeRecordsThatOpensslProduces) {
  auto [s, raw] = stream_and_raw();
  const Bytes data = random_bytes(5000, 1);
  // The whole write is accepted in one go because 5000 bytes are less than a batch, and it is sent
  // without the nagle delay because it is more than the minimum record.
  auto n = block<size_t>([&](const Waker& w) { return s->write(w, data); });
  ASSERT_EQ(n.value(), 5000u);
  // The plaintext splits into 2048 + 2048 + 904. Padded that is 2064 + 2064 + 912 = 5040, and
  // three length words make it 5046.
  const Bytes wire = raw_read(*raw, 5046);
  ASSERT_EQ(wire.size(), 5046u);
  EXPECT_EQ(record_lengths(wire), (std::vector<size_t>{2064, 2064, 912}));
  // `p` walks the wire and `off` the plaintext. They stand at 0 and 0, then 2066 and 2048, then
  // 4132 and 4096, so each record is compared with its own part of the data.
  size_t p = 0, off = 0;
  for (size_t plain_len : {2048u, 2048u, 904u}) {
    const size_t len = (size_t(wire[p]) << 8) | wire[p + 1];
    const Bytes cipher(wire.begin() + p + 2, wire.begin() + p + 2 + len);
    auto expected = openssl_encrypt(key_, std::span<const uint8_t>(data).subspan(off, plain_len));
    ASSERT_TRUE(expected.has_value()) << "openssl enc failed";
    EXPECT_EQ(cipher, *expected) << "record at " << p;
    p += 2 + len;
    off += plain_len;
  }
  // Nothing else follows, and the queue is idle again.
  EXPECT_TRUE(eventually([&] { return s->send_state() == TcpSendStateKind::Idle; }));
  // Reading for one more byte has to time out; 50 ms of real time is allowed for a stray record to
  // show up.
  EXPECT_TRUE(raw_read(*raw, 1, 50ms).empty());
}

TEST_F(TcpStreamTest, RecordsMadeByOpensslAreReadBack) {
  auto [s, raw] = stream_and_raw();
  // One record of the largest default size and one shorter than a block, so both a full padding
  // block and a partly filled one are decoded.
  const Bytes first = random_bytes(2048, 2), second = random_bytes(7, 3);
  Bytes wire;
  for (const Bytes* plain : {&first, &second}) {
    auto c = openssl_encrypt(key_, *plain);
    ASSERT_TRUE(c.has_value());
    auto f = frame(*c);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // Both records go out in one write of 2066 + 18 bytes, so the receiver has to find the boundary
  // from the length words and not from separate arrivals.
  raw_write(*raw, wire);
  // The test asks for 4096 bytes while 2055 come. The end of the direction lets the short read
  // finish without waiting for the read timeout.
  raw->shutdown(asio::socket_base::shutdown_send);
  Bytes want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(read_n(*s, 4096), want);
  // read_n has already met the end once, so this checks that a further read still gives 0. `wire`
  // merely serves as a buffer here.
  EXPECT_EQ(read_some(*s, std::span<uint8_t>(wire)).value(), 0u);
}

// Writes with the nagle task held back (manual clock, 10 s): what each sequence puts on
// the wire.
struct WireCase {
  const char* name;
  std::vector<size_t> writes;
  // What each write returns.
  std::vector<size_t> accepted;
  // Advance the clock past the nagle delay afterwards; or close the write side.
  bool nagle;
  bool close;
  // The ciphertext lengths expected on the wire, in order and without the two bytes of each length
  // word.
  std::vector<size_t> lengths;
  // Flush after the writes: done at once, without the nagle delay.
  bool flush = false;
};

class TcpStreamWireTest : public TcpStreamTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(TcpStreamWireTest, WritesBecomeRecords) {
  const auto& c = GetParam();
  // Taken before the stream is made, so that its nagle delay is measured on the manual clock and
  // runs out only when the test says so.
  auto& clock = manual_clock();
  StreamConfig config;
  config.nagle_timeout = 10s;
  auto [s, raw] = stream_and_raw(config);
  Bytes sent;
  // Each write gets its own seed, so swapped or repeated writes would show in the decrypted bytes.
  uint32_t seed = 10;
  for (size_t i = 0; i < c.writes.size(); ++i) {
    const Bytes data = random_bytes(c.writes[i], seed++);
    auto n = block<size_t>([&](const Waker& w) { return s->write(w, data); });
    ASSERT_EQ(n.value(), c.accepted[i]) << "write " << i;
    // Just the accepted part belongs on the wire: of 600000 bytes the first 526336.
    sent.insert(sent.end(), data.begin(), data.begin() + *n);
    // A next write would wait for the batch to be on the socket.
    if (i + 1 < c.writes.size()) {
      // Idle and Recording both take the next write. While the state is Sending, `block` would
      // wait as well, but the write would then no longer meet the state that the case is about.
      ASSERT_TRUE(eventually([&] { return s->send_state() != TcpSendStateKind::Sending; }));
    }
  }
  if (c.flush) {
    auto done = block<void>([&](const Waker& w) { return s->flush(w); });
    EXPECT_TRUE(done.has_value());
    // Checked without waiting: a flush is ready only after the batch went to the socket and the
    // queue is idle again.
    EXPECT_EQ(s->send_state(), TcpSendStateKind::Idle);
  }
  if (c.nagle) {
    // Not before the delay.
    clock.advance(9s);
    // The wait is real time, not clock time. It gives the io thread a chance to send too early,
    // which would be the failure.
    EXPECT_TRUE(raw_read(*raw, 1, 30ms).empty());
    // Brings the clock to exactly 10 s after the write, the moment the delay ends.
    clock.advance(1s);
  }
  if (c.close) {
    // Close first sends what is still being recorded and is ready when that is out, so the state
    // can be checked right after it.
    auto done = block<void>([&](const Waker& w) { return s->close(w); });
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(s->send_state(), TcpSendStateKind::Closed);
  }
  size_t total = 0;
  // Each record adds its length word: {2064, 1456} means 2066 + 1458 = 3524 bytes to wait for.
  for (auto l : c.lengths) total += 2 + l;
  const Bytes wire = raw_read(*raw, total);
  ASSERT_EQ(wire.size(), total);
  EXPECT_EQ(record_lengths(wire), c.lengths);
  // Decrypted in order they give back exactly what was accepted.
  Bytes plain;
  for (size_t p = 0; p < wire.size();) {
    const size_t len = (size_t(wire[p]) << 8) | wire[p + 1];
    Bytes rec(wire.begin() + p + 2, wire.begin() + p + 2 + len);
    // Decryption gives the plaintext length without the padding, and just that many bytes of `rec`
    // are taken.
    auto n = key_.inplace_decrypt(rec, len);
    ASSERT_TRUE(n.has_value());
    plain.insert(plain.end(), rec.begin(), rec.begin() + *n);
    p += 2 + len;
  }
  EXPECT_EQ(plain, sent);
  // Asked after the records were read, since raw_sees_eof takes a waiting data byte for a
  // direction that is still open.
  if (c.close) { EXPECT_TRUE(raw_sees_eof(*raw)); }
}

// Small writes gather in one record until 1024 bytes are reached. 600 + 600 = 1200 goes out as one
// record of 1216; 500 + 3000 = 3500 splits into 2048 and 1452, giving 2064 and 1456; 100 + 200
// flushed is 300, giving 304. A write of 0 bytes leaves no record behind.
INSTANTIATE_TEST_SUITE_P(
    Wire, TcpStreamWireTest,
    ::testing::Values(WireCase{"small_write_waits_for_nagle", {100}, {100}, true, false, {112}},
                      WireCase{"two_small_writes_one_record", {600, 600}, {600, 600}, false, false, {1216}},
                      WireCase{"large_write_onto_recording", {500, 3000}, {500, 3000}, false, false, {2064, 1456}},
                      WireCase{"one_batch_at_most", {600000}, {257 * 2048}, false, false,
                               std::vector<size_t>(257, 2064)},
                      WireCase{"close_sends_the_recording", {300}, {300}, false, true, {304}},
                      WireCase{"empty_write_sends_nothing", {0, 1500}, {0, 1500}, false, false, {1504}},
                      WireCase{"flush_sends_the_recording_at_once", {100, 200}, {100, 200}, false, false, {304}, true},
                      WireCase{"flush_after_a_batch_adds_nothing", {1500}, {1500}, false, false, {1504}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Small socket buffers and a peer that does not read yet: batches go to the socket
// only in part, and what the socket did not take follows in order; a flush that meets a
// full socket completes once the peer has read.
TEST_F(TcpStreamTest, BatchesTheSocketTakesInPartArriveWholeAndFlushesComplete) {
  auto [a, raw] = socket_pair();
  a->set_option(asio::socket_base::send_buffer_size(4096));
  raw->set_option(asio::socket_base::receive_buffer_size(4096));
  // The stream is made after the buffer sizes are set, so its first batch already meets the small
  // socket buffers.
  auto s = stream_on(a);
  // Recordings (flushed) and batches of one or two records, 400 KiB or so in all.
  std::vector<Bytes> writes;
  Bytes expected;
  std::mt19937 rng(31);
  // Every third write has 100 to 899 bytes and stays below the minimum record, so it waits as a
  // recording until its flush. The others have 1024 to 4023 bytes and go out at once.
  for (int i = 0; i < 240; ++i) {
    const size_t n = (i % 3 == 0) ? 100 + rng() % 800 : 1024 + rng() % 3000;
    writes.push_back(random_bytes(n, 100 + i));
    expected.insert(expected.end(), writes.back().begin(), writes.back().end());
  }
  // The writer's outcome: -1 for none failed, otherwise the index of the write that failed, or 240
  // when the last flush did. The test thread checks it after the join.
  std::atomic<int> failed_at{-1};
  std::atomic<bool> writer_done{false};
  // The writer needs its own thread because its calls block until this test thread reads from the
  // raw end.
  std::thread writer([&] {
    for (size_t i = 0; i < writes.size() && failed_at < 0; ++i) {
      bool ok = write_all(*s, writes[i]);
      if (ok && i % 3 == 0) ok = block<void>([&](const Waker& w) { return s->flush(w); }).has_value();
      if (!ok) failed_at = static_cast<int>(i);
    }
    // Write 239 is not one of the flushed ones, so a last flush waits for what it left in the
    // queue.
    if (failed_at < 0 && !block<void>([&](const Waker& w) { return s->flush(w); }).has_value())
      failed_at = int(writes.size());
    writer_done = true;
  });
  // The buffers fill while nobody reads: bytes wait at the peer, the writer is still
  // far from done (it wrote a hundred times what the buffers hold).
  ASSERT_TRUE(eventually([&] { return raw->available() > 0; }));
  // Shows that the socket really is full; otherwise the case of a batch taken in part would not be
  // reached.
  EXPECT_FALSE(writer_done.load());
  Bytes plain, wire;
  // `p` is the start of the first record not yet decrypted. Bytes are only appended to `wire`, so
  // a record cut by one read is completed by a later one.
  size_t p = 0;
  // Once the writer is done, the rest may still be on its way out of the send task: the
  // reading ends only after 3 s without a byte.
  int quiet = 0;
  while (plain.size() < expected.size()) {
    const Bytes more = raw_read(*raw, 65536, 100ms);
    // Thirty empty reads of 100 ms in a row make the 3 s; each byte that arrives starts the count
    // again.
    quiet = more.empty() ? quiet + 1 : 0;
    if (writer_done && quiet >= 30) break;
    wire.insert(wire.end(), more.begin(), more.end());
    while (wire.size() - p >= 2) {
      const size_t len = (size_t(wire[p]) << 8) | wire[p + 1];
      // The record has not come in full. It stays in `wire`, and its length word is parsed again
      // after the next read.
      if (wire.size() - p < 2 + len) break;
      Bytes rec(wire.begin() + p + 2, wire.begin() + p + 2 + len);
      auto n = key_.inplace_decrypt(rec, len);
      ASSERT_TRUE(n.has_value()) << "record at " << p;
      plain.insert(plain.end(), rec.begin(), rec.begin() + *n);
      p += 2 + len;
    }
  }
  writer.join();
  EXPECT_EQ(failed_at.load(), -1);
  EXPECT_EQ(plain.size(), expected.size());
  EXPECT_TRUE(plain == expected);
  // After the last whole record `p` stands exactly at the end of the wire bytes.
  EXPECT_EQ(p, wire.size()) << "a partial record is left over";
  EXPECT_TRUE(eventually([&] { return s->send_state() == TcpSendStateKind::Idle; }));
}

// ---- configuration -----------------------------------------------------------------

TEST(TcpStreamConfig, RecordSizesOutsideWhatALengthWordFramesAreRefused) {
  // The two sizes to validate; `field` is the name that the error message has to contain.
  struct Case {
    uint16_t max_record, min_record;
    const char* field;  // nullptr: accepted
  };
  // 65519 is the last accepted maximum because it pads to 65520, while 65520 would pad to 65536
  // and no longer fit 16 bits. A minimum equal to the maximum is accepted, one above it is
  // refused.
  for (const auto& c : {Case{0, 0, "stream.max_record"}, Case{1, 1, nullptr}, Case{65519, 1024, nullptr},
                        Case{65520, 1024, "stream.max_record"}, Case{65535, 0, "stream.max_record"},
                        Case{2048, 2049, "stream.min_record"}, Case{2048, 2048, nullptr}}) {
    StreamConfig config;
    config.max_record = c.max_record;
    config.min_record = c.min_record;
    auto r = config.validate();
    if (!c.field) {
      EXPECT_TRUE(r.has_value()) << c.max_record << "/" << c.min_record;
    } else {
      ASSERT_FALSE(r.has_value()) << c.max_record << "/" << c.min_record;
      EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidParam);
      EXPECT_NE(r.error().msg().find(c.field), std::string::npos) << r.error().msg();
    }
  }
  // The largest record a valid configuration allows still fits its 16-bit length word.
  EXPECT_LE(tcp_padded_record(StreamConfig::kMaxRecordLimit), 65535u);
}

// ---- queue tables ------------------------------------------------------------------

enum class SendOp { Write, Nagle, NagleStale, Sent, Failed, Close, Flush, SendRecording };
// `n` is the size offered to a Write; the other operations ignore it.
struct SendStep {
  SendOp op;
  size_t n = 0;
};
// `state` and `closing` describe the queue after all steps. Sent, Failed, Nagle and SendRecording
// give no result of their own, so after them `last` still speaks of the write, close or flush
// before.
struct SendCase {
  const char* name;
  std::vector<SendStep> steps;
  TcpSendStateKind state;
  bool closing;
  // The last step's result: ready with this count, pending (-1), or an error kind.
  long long last = 0;
  // When set, the last result must be ready with this kind of error, and `last` is not looked at.
  std::optional<IoErrorKind> error = std::nullopt;
};

class TcpSendQueueTable : public ::testing::TestWithParam<SendCase> {};

// The steps call the queue directly, without a socket or an io thread; the test plays the owner
// that carries out the effects. Each step gets fresh effects, so what one step asked for is not
// taken for the work of the next.
TEST_P(TcpSendQueueTable, Moves) {
  const auto& c = GetParam();
  TcpSendQueue q(AesKey::random(), TcpSendLimits{}, 7, "q");
  const Bytes data = random_bytes(600000, 4);
  // The waker does nothing, because the table checks results and states. Which step wakes whom has
  // a test of its own below.
  Waker none = [] {};
  // The id that the latest recording gave its nagle delay. The queue acts on a delay only if its
  // id is still the current one.
  uint32_t last_nagle = 0;
  Poll<size_t> last_count;
  Poll<void> last_void;
  bool last_is_void = false;
  for (const auto& st : c.steps) {
    TcpSendEffects fx;
    switch (st.op) {
      case SendOp::Write:
        last_count = q.write(none, std::span<const uint8_t>(data).first(st.n), fx);
        last_is_void = false;
        break;
      case SendOp::Nagle:
        q.nagle(last_nagle, fx);
        break;
      case SendOp::NagleStale:
        // An id that is one too low stands for the timer of an earlier recording that fires late.
        q.nagle(last_nagle - 1, fx);
        break;
      case SendOp::Sent:
        q.sending_to_idle(fx);
        break;
      case SendOp::Failed:
        q.send_failed(fx);
        break;
      case SendOp::Close:
        last_void = q.close_write(&none, fx);
        last_is_void = true;
        break;
      case SendOp::Flush:
        last_void = q.flush(none, fx);
        last_is_void = true;
        break;
      case SendOp::SendRecording:
        q.send_recording(fx);
        break;
    }
    if (fx.nagle_id) last_nagle = *fx.nagle_id;
    // A batch is handed out exactly when the queue moves to Sending; the owner encodes it.
    if (fx.encode) {
      EXPECT_EQ(kind_of(q.state()), TcpSendStateKind::Sending);
      // encode() and encoded() go together: the queue keeps the batch buffer for the encoder until
      // encoded() says that it is done.
      q.encode(*fx.encode);
      q.encoded();
    }
  }
  EXPECT_EQ(kind_of(q.state()), c.state);
  EXPECT_EQ(q.closing(), c.closing);
  if (c.error) {
    // A pending or successful result turns into nullopt, so the comparison fails for those as well
    // as for an error of another kind.
    const auto kind = last_is_void ? (last_void && !*last_void ? std::optional(last_void->error().kind) : std::nullopt)
                                   : (last_count && !*last_count ? std::optional(last_count->error().kind)
                                                                 : std::nullopt);
    EXPECT_EQ(kind, c.error);
  } else if (c.last < 0) {
    EXPECT_FALSE(last_is_void ? last_void.has_value() : last_count.has_value());
  } else if (last_is_void) {
    ASSERT_TRUE(last_void.has_value());
    EXPECT_TRUE(last_void->has_value());
  } else {
    ASSERT_TRUE(last_count && *last_count);
    EXPECT_EQ(**last_count, size_t(c.last));
  }
  // A closed queue gives its batch buffer back.
  if (c.state == TcpSendStateKind::Closed) { EXPECT_EQ(q.buffer_size(), 0u); }
}

using S = SendStep;
using O = SendOp;
// In recording_batch_capped the first 1000 bytes leave 1048 free in their record. The next write
// fills those and adds 256 full records, 1048 + 524288 = 525336 bytes, so the batch again holds
// 257 records. In nagle_after_large_write_does_nothing the delay of the first 100 bytes runs out
// after they left with the larger write, and finds nothing to send.
INSTANTIATE_TEST_SUITE_P(
    Send, TcpSendQueueTable,
    ::testing::Values(
        SendCase{"idle_small_write_records", {S{O::Write, 100}}, TcpSendStateKind::Recording, false, 100},
        SendCase{"idle_large_write_sends", {S{O::Write, 1024}}, TcpSendStateKind::Sending, false, 1024},
        SendCase{"idle_write_takes_one_batch", {S{O::Write, 600000}}, TcpSendStateKind::Sending, false, 257 * 2048},
        SendCase{"recording_grows", {S{O::Write, 100}, S{O::Write, 500}}, TcpSendStateKind::Recording, false, 500},
        SendCase{"recording_reaches_min", {S{O::Write, 600}, S{O::Write, 600}}, TcpSendStateKind::Sending, false,
                 600},
        SendCase{"recording_batch_capped", {S{O::Write, 1000}, S{O::Write, 600000}}, TcpSendStateKind::Sending,
                 false, 1048 + 256 * 2048},
        SendCase{"nagle_of_recording_sends", {S{O::Write, 100}, S{O::Nagle}}, TcpSendStateKind::Sending, false, 100},
        SendCase{"stale_nagle_does_nothing", {S{O::Write, 100}, S{O::NagleStale}}, TcpSendStateKind::Recording,
                 false, 100},
        SendCase{"nagle_after_large_write_does_nothing",
                 {S{O::Write, 100}, S{O::Write, 2000}, S{O::Sent}, S{O::Nagle}}, TcpSendStateKind::Idle, false, 2000},
        SendCase{"sent_goes_idle", {S{O::Write, 2000}, S{O::Sent}}, TcpSendStateKind::Idle, false, 2000},
        SendCase{"failed_send_closes", {S{O::Write, 2000}, S{O::Failed}}, TcpSendStateKind::Closed, false, 2000},
        SendCase{"write_while_sending_waits", {S{O::Write, 2000}, S{O::Write, 10}}, TcpSendStateKind::Sending,
                 false, -1},
        SendCase{"second_waiting_write_refused", {S{O::Write, 2000}, S{O::Write, 10}, S{O::Write, 10}},
                 TcpSendStateKind::Sending, false, 0, IoErrorKind::Other},
        SendCase{"close_on_idle_closes", {S{O::Close}}, TcpSendStateKind::Closed, true, 0},
        SendCase{"second_close_ready", {S{O::Close}, S{O::Close}}, TcpSendStateKind::Closed, true, 0},
        SendCase{"close_on_recording_sends_it", {S{O::Write, 10}, S{O::Close}}, TcpSendStateKind::Sending, true, -1},
        SendCase{"close_then_sent_closes", {S{O::Write, 10}, S{O::Close}, S{O::Sent}}, TcpSendStateKind::Closed,
                 true, -1},
        SendCase{"close_while_sending_waits", {S{O::Write, 2000}, S{O::Close}}, TcpSendStateKind::Sending, true, -1},
        SendCase{"write_after_close_refused", {S{O::Close}, S{O::Write, 10}}, TcpSendStateKind::Closed, true, 0,
                 IoErrorKind::BrokenPipe},
        SendCase{"write_while_closing_refused", {S{O::Write, 2000}, S{O::Close}, S{O::Write, 10}},
                 TcpSendStateKind::Sending, true, 0, IoErrorKind::BrokenPipe},
        SendCase{"flush_on_idle_ready", {S{O::Flush}}, TcpSendStateKind::Idle, false, 0},
        SendCase{"flush_on_recording_waits", {S{O::Write, 10}, S{O::Flush}}, TcpSendStateKind::Recording, false, -1},
        SendCase{"flush_after_close_refused", {S{O::Close}, S{O::Flush}}, TcpSendStateKind::Closed, true, 0,
                 IoErrorKind::BrokenPipe},
        SendCase{"flush_sends_the_recording", {S{O::Write, 10}, S{O::SendRecording}}, TcpSendStateKind::Sending, false,
                 10},
        SendCase{"flush_waits_for_the_recording_sent",
                 {S{O::Write, 10}, S{O::SendRecording}, S{O::Flush}},
                 TcpSendStateKind::Sending, false, -1},
        SendCase{"nagle_after_flushed_recording_does_nothing",
                 {S{O::Write, 10}, S{O::SendRecording}, S{O::Sent}, S{O::Nagle}}, TcpSendStateKind::Idle, false, 10},
        SendCase{"flush_send_without_recording_does_nothing", {S{O::Write, 2000}, S{O::SendRecording}},
                 TcpSendStateKind::Sending, false, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpSendQueue, WaitersAreWokenByTheStepThatFreesThem) {
  // The third argument is where the id counter starts. At its largest value the next id has to
  // wrap to 0, which the test checks further down.
  TcpSendQueue q(AesKey::random(), TcpSendLimits{}, 0xffffffffu, "q");
  const Bytes data = random_bytes(4000, 5);
  int woken_writer = 0, woken_flush = 0, woken_close = 0;
  Waker writer = [&] { ++woken_writer; };
  Waker flusher = [&] { ++woken_flush; };
  Waker closer = [&] { ++woken_close; };
  TcpSendEffects fx;
  // 4000 bytes are above the minimum record, so the queue goes to Sending and uses no nagle id.
  ASSERT_TRUE(q.write(writer, data, fx).has_value());
  ASSERT_TRUE(fx.encode);
  q.encode(*fx.encode);
  q.encoded();
  // The batch is still on its way, so the writer and the flusher both have to wait, each with its
  // waker kept by the queue.
  EXPECT_FALSE(q.write(writer, data, fx).has_value());
  EXPECT_FALSE(q.flush(flusher, fx).has_value());
  EXPECT_TRUE(fx.wake.empty());
  TcpSendEffects sent;
  q.sending_to_idle(sent);
  // The queue hands the wakers out in the effects and the caller runs them. A woken writer has had
  // nothing accepted yet and has to call write again.
  for (auto& w : sent.wake) w();
  EXPECT_EQ(woken_writer, 1);
  EXPECT_EQ(woken_flush, 1);
  // The id counter wraps past its largest value.
  TcpSendEffects rec;
  ASSERT_TRUE(q.write(writer, std::span<const uint8_t>(data).first(10), rec).has_value());
  // The first recording of this queue takes the counter from 0xffffffff to 0.
  EXPECT_EQ(rec.nagle_id, 0u);
  TcpSendEffects closing;
  // Closing with 10 bytes recorded hands them out as a last batch and stays pending until it is
  // sent.
  EXPECT_FALSE(q.close_write(&closer, closing).has_value());
  ASSERT_TRUE(closing.encode.has_value());
  // 10 bytes pad to 16, and the length word adds 2.
  EXPECT_EQ(q.encode(*closing.encode), 16u + 2);
  q.encoded();
  TcpSendEffects done;
  q.sending_to_idle(done);
  // Once the last batch of a closing queue is sent, the effects tell the owner to end the socket's
  // write direction. Asked for any earlier, the end could overtake the data.
  EXPECT_TRUE(done.shutdown_write);
  for (auto& w : done.wake) w();
  EXPECT_EQ(woken_close, 1);
  EXPECT_EQ(kind_of(q.state()), TcpSendStateKind::Closed);
}

// The owner encodes a handed-out batch without the send mutex, and the send task
// writes each part the encoder reports while the rest is still being encrypted.
TEST(TcpSendQueue, EncodedPartsAreFinalWhenReportedAndTheWholeMatchesOneGo) {
  const AesKey key = AesKey::random();
  const Bytes data = random_bytes(600000, 21);
  // Two queues with the same key and the same data: one encodes with progress reports, the other
  // in a single go and serves as the reference.
  TcpSendQueue streamed(key, TcpSendLimits{}, 1, "q");
  TcpSendQueue whole(key, TcpSendLimits{}, 1, "q");
  TcpSendEffects fx_streamed, fx_whole;
  ASSERT_EQ(streamed.write([] {}, data, fx_streamed)->value(), 257u * 2048);
  ASSERT_EQ(whole.write([] {}, data, fx_whole)->value(), 257u * 2048);
  ASSERT_TRUE(fx_streamed.encode && fx_whole.encode);
  // What each report claims, copied at the moment it is made.
  std::vector<Bytes> parts;
  // The callback gets the number of bytes that are final so far, and 65536 is the distance asked
  // for between reports. Copying at that moment catches a part that is still changed after its
  // report.
  const size_t len = streamed.encode(
      *fx_streamed.encode,
      [&](size_t ready) { parts.emplace_back(streamed.batch_data(), streamed.batch_data() + ready); }, 65536);
  streamed.encoded();
  EXPECT_EQ(whole.encode(*fx_whole.encode), len);
  whole.encoded();
  // Each full record takes 2 + 2064 bytes, so the batch is 257 * 2066 = 530962 bytes long.
  EXPECT_EQ(len, 257u * 2066);
  ASSERT_GE(parts.size(), 7u);  // about every 64 KiB of 531 KiB
  size_t last = 0;
  for (const auto& part : parts) {
    EXPECT_GT(part.size(), last);
    // The reports cover parts before the end. The full length is what encode returns.
    EXPECT_LT(part.size(), len);
    // The send task may write a part as it stands, so a part has to end where a record ends.
    EXPECT_EQ(part.size() % 2066, 0u) << "a part ends on a record";
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.batch_data())) << "a reported part changed later";
    last = part.size();
  }
  EXPECT_TRUE(std::equal(streamed.batch_data(), streamed.batch_data() + len, whole.batch_data()));
}

TEST(TcpSendQueue, AFailedSendWhileEncodingKeepsTheBufferUntilEncoded) {
  TcpSendQueue q(AesKey::random(), TcpSendLimits{}, 1, "q");
  const Bytes data = random_bytes(4000, 22);
  int woken = 0;
  TcpSendEffects fx;
  ASSERT_TRUE(q.write([] {}, data, fx).has_value());
  ASSERT_TRUE(fx.encode);
  TcpSendEffects wait_fx;
  // This second write gets its own effects, because `fx` still holds the batch that is encoded
  // further down.
  ASSERT_FALSE(q.write([&] { ++woken; }, data, wait_fx).has_value());
  // The socket fails on the first part while the rest is still being encrypted.
  TcpSendEffects failed;
  // The failure closes the queue and frees the waiting writer at once, without waiting for the
  // encoder.
  q.send_failed(failed);
  for (auto& w : failed.wake) w();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(kind_of(q.state()), TcpSendStateKind::Closed);
  EXPECT_GT(q.buffer_size(), 0u) << "the encoder still writes into the buffer";
  // 4000 bytes split into 2048 and 1952. The records take 2066 and 2 + 1968 bytes, 4036 in all,
  // and are written into the closed queue's buffer.
  EXPECT_EQ(q.encode(*fx.encode), 2066u + 2 + 1968);
  // Only now is the encoder done with the buffer, so this call is where it is released.
  q.encoded();
  EXPECT_EQ(q.buffer_size(), 0u);
  TcpSendEffects after;
  auto r = q.write([] {}, data, after);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text, kSendQueueClosing);
}

// A read copies out of the ring without the receive mutex: meanwhile a second read is
// refused, and a close keeps the ring until the copy ends.
TEST(TcpRecvQueue, ACopyOutsideTheMutexIsTheOnlyReadAndSurvivesAClose) {
  // Never run: the context is there to give the drain channel an executor.
  asio::io_context io;
  auto [writer, reader] = quil_zav::types::ByteRing::make(1 << 20);
  auto drain = std::make_shared<DrainChannel>(io.get_executor(), kDrainChannelCapacity);
  TcpRecvQueue q(std::move(reader), drain, TcpRecvLimits{}, "q");
  const auto t0 = quil_base::async::mono_now();
  const Bytes sent = random_bytes(5000, 23);
  ASSERT_TRUE(writer.try_write(sent));
  TcpRecvEffects fx;
  // A read in three steps: start_read decides what happens and reserves the copy, copy_out moves
  // the bytes, finish_read ends the read. The buffer is not passed before the second step, so
  // start_read gets its size alone.
  auto start = q.start_read([] {}, 5000, t0, fx);
  ASSERT_TRUE(start.copy);
  // The refusal is a ready error. A pending result would leave the second caller waiting for a
  // wake that belongs to the first.
  auto second = q.start_read([] {}, 10, t0, fx);
  ASSERT_FALSE(second.copy);
  ASSERT_TRUE(second.result && !*second.result);
  EXPECT_EQ(second.result->error().kind, IoErrorKind::Other);
  TcpRecvEffects closing;
  q.close_read(closing);
  // The state is Closed at once although the copy has not started; just the release of the ring
  // has to wait for it.
  EXPECT_EQ(kind_of(q.state()), TcpRecvStateKind::Closed);
  Bytes got(5000);
  ASSERT_EQ(q.copy_out(got), 5000u);
  EXPECT_EQ(got, sent);
  TcpRecvEffects done;
  // A read that had begun before the close still reports its 5000 bytes; the next read is the
  // first to see the close.
  EXPECT_EQ(q.finish_read(5000, done).value(), 5000u);
  Bytes buf(10);
  auto after = q.read([] {}, buf, t0, fx);
  ASSERT_TRUE(after && !*after);
  EXPECT_EQ(after->error().text, kReadClosed);
}

enum class RecvOp { Push, RemoteEnd, Error, CloseRead, Read, Readable };
// `n` is the number of bytes pushed or the size of the read buffer; the other operations ignore
// it.
struct RecvStep {
  RecvOp op;
  size_t n = 0;
};
struct RecvCase {
  const char* name;
  std::vector<RecvStep> steps;
  TcpRecvStateKind state;
  // The last read's or readable's result: count, pending (-1), or an error.
  long long last;
  std::optional<IoErrorKind> error = std::nullopt;
  // A part of the error's text that has to appear; looked at only when `error` is set.
  std::string text = {};
};

class TcpRecvQueueTable : public ::testing::TestWithParam<RecvCase> {};

TEST_P(TcpRecvQueueTable, Moves) {
  const auto& c = GetParam();
  asio::io_context io;
  auto [writer, reader] = quil_zav::types::ByteRing::make(1 << 20);
  auto drain = std::make_shared<DrainChannel>(io.get_executor(), kDrainChannelCapacity);
  TcpRecvQueue q(std::move(reader), drain, TcpRecvLimits{}, "q");
  Waker none = [] {};
  Poll<size_t> last;
  // Every step uses this one time, so no read timeout passes and the table shows the other
  // conditions alone.
  const auto t0 = quil_base::async::mono_now();
  for (const auto& st : c.steps) {
    TcpRecvEffects fx;
    switch (st.op) {
      case RecvOp::Push: {
        const Bytes b(st.n, 1);
        // The bytes go into the ring before on_data is called, because the queue counts what the
        // ring holds when it decides whether a waiting read may go on.
        ASSERT_TRUE(writer.try_write(b));
        q.on_data(false, t0, fx);
        break;
      }
      case RecvOp::RemoteEnd:
        q.on_data(true, t0, fx);
        break;
      case RecvOp::Error:
        q.on_error(fx);
        break;
      case RecvOp::CloseRead:
        q.close_read(fx);
        break;
      case RecvOp::Read: {
        Bytes buf(st.n);
        last = q.read(none, buf, t0, fx);
        break;
      }
      case RecvOp::Readable:
        // readable reports the count and takes nothing out, so a read after it still finds the
        // bytes.
        last = q.readable(none);
        break;
    }
  }
  EXPECT_EQ(kind_of(q.state()), c.state);
  if (c.error) {
    ASSERT_TRUE(last.has_value());
    ASSERT_FALSE(last->has_value());
    EXPECT_EQ(last->error().kind, *c.error);
    EXPECT_NE(last->error().text.find(c.text), std::string::npos) << last->error().text;
  } else if (c.last < 0) {
    EXPECT_FALSE(last.has_value());
  } else {
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, size_t(c.last));
  }
  // Closing the queue closes the drain channel too, so a receive loop that waits there for room is
  // not left waiting.
  if (c.state == TcpRecvStateKind::Closed) { EXPECT_FALSE(drain->is_open()); }
}

using R = RecvStep;
using RO = RecvOp;
// A read goes ahead when its buffer can be filled or when more than 524288 bytes are buffered: at
// exactly 524288 it waits, with one more it returns 524289. After the remote's end it gives the
// rest, here 10 of 100, and the next read gives 0 and closes. An error or close_read drops what is
// buffered.
INSTANTIATE_TEST_SUITE_P(
    Recv, TcpRecvQueueTable,
    ::testing::Values(
        RecvCase{"data_keeps_open", {R{RO::Push, 10}}, TcpRecvStateKind::Open, -1},
        RecvCase{"read_filled_goes_ahead", {R{RO::Push, 100}, R{RO::Read, 100}}, TcpRecvStateKind::Open, 100},
        RecvCase{"read_short_waits", {R{RO::Push, 100}, R{RO::Read, 65536}}, TcpRecvStateKind::Open, -1},
        RecvCase{"read_above_drain_goes_ahead", {R{RO::Push, 524289}, R{RO::Read, 1 << 20}}, TcpRecvStateKind::Open,
                 524289},
        RecvCase{"read_at_drain_waits", {R{RO::Push, 524288}, R{RO::Read, 1 << 20}}, TcpRecvStateKind::Open, -1},
        RecvCase{"empty_read_is_zero", {R{RO::Read, 0}}, TcpRecvStateKind::Open, 0},
        RecvCase{"remote_end", {R{RO::RemoteEnd}}, TcpRecvStateKind::RemoteClosed, -1},
        RecvCase{"remote_end_read_gives_rest", {R{RO::Push, 10}, R{RO::RemoteEnd}, R{RO::Read, 100}},
                 TcpRecvStateKind::RemoteClosed, 10},
        RecvCase{"remote_end_empty_read_closes", {R{RO::Push, 10}, R{RO::RemoteEnd}, R{RO::Read, 100}, R{RO::Read, 100}},
                 TcpRecvStateKind::Closed, 0},
        RecvCase{"closed_read_stays_zero",
                 {R{RO::RemoteEnd}, R{RO::Read, 100}, R{RO::Read, 100}, R{RO::Read, 100}}, TcpRecvStateKind::Closed,
                 0},
        RecvCase{"readable_counts", {R{RO::Push, 10}, R{RO::Readable}}, TcpRecvStateKind::Open, 10},
        RecvCase{"readable_empty_waits", {R{RO::Readable}}, TcpRecvStateKind::Open, -1},
        RecvCase{"readable_remote_end_empty_is_zero", {R{RO::RemoteEnd}, R{RO::Readable}},
                 TcpRecvStateKind::RemoteClosed, 0},
        RecvCase{"error_closes_broken_pipe", {R{RO::Push, 10}, R{RO::Error}, R{RO::Read, 10}},
                 TcpRecvStateKind::Closed, 0, IoErrorKind::BrokenPipe},
        RecvCase{"error_after_remote_end", {R{RO::RemoteEnd}, R{RO::Error}, R{RO::Readable}},
                 TcpRecvStateKind::Closed, 0, IoErrorKind::BrokenPipe},
        RecvCase{"close_read", {R{RO::Push, 10}, R{RO::CloseRead}, R{RO::Read, 10}}, TcpRecvStateKind::Closed, 0,
                 IoErrorKind::BrokenPipe, "read closed"},
        RecvCase{"close_read_after_remote_end", {R{RO::RemoteEnd}, R{RO::CloseRead}, R{RO::Readable}},
                 TcpRecvStateKind::Closed, 0, IoErrorKind::BrokenPipe, "read closed"},
        RecvCase{"second_pending_read_refused", {R{RO::Read, 10}, R{RO::Read, 10}}, TcpRecvStateKind::Open, 0,
                 IoErrorKind::Other, "q pending read for former pending read"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpRecvQueue, PendingReadIsWokenForEnoughForDrainAndForTheRemoteEnd) {
  asio::io_context io;
  auto [writer, reader] = quil_zav::types::ByteRing::make(1 << 20);
  auto drain = std::make_shared<DrainChannel>(io.get_executor(), kDrainChannelCapacity);
  TcpRecvQueue q(std::move(reader), drain, TcpRecvLimits{}, "q");
  const auto t0 = quil_base::async::mono_now();
  int woken = 0;
  Waker w = [&] { ++woken; };
  Bytes buf(1 << 20);
  // Plays the receive loop: bytes into the ring, on_data with an arrival time of the test's
  // choice, then the wakers it handed out.
  auto push = [&](size_t n, bool end, auto at) {
    TcpRecvEffects fx;
    ASSERT_TRUE(writer.try_write(Bytes(n, 2)));
    q.on_data(end, at, fx);
    for (auto& x : fx.wake) x();
  };
  TcpRecvEffects fx;
  // Enough for the request.
  ASSERT_FALSE(q.read(w, std::span<uint8_t>(buf).first(3000), t0, fx).has_value());
  // A read that has to wait asks the owner to start a timer, named by the time at which the read
  // began.
  ASSERT_TRUE(fx.timeout_start.has_value());
  // 2000 of the 3000 bytes asked for do not wake the read; the 1000 after them do.
  push(2000, false, t0);
  EXPECT_EQ(woken, 0);
  push(1000, false, t0);
  EXPECT_EQ(woken, 1);
  ASSERT_EQ(q.read(w, std::span<uint8_t>(buf).first(3000), t0, fx)->value(), 3000u);
  // Above the drain threshold.
  ASSERT_FALSE(q.read(w, buf, t0, fx).has_value());
  // The buffer has room for 1 MiB, so the request cannot be filled. Exactly 524288 bytes are not
  // yet above the threshold, and the single byte after them wakes the read.
  push(524288, false, t0);
  EXPECT_EQ(woken, 1);
  push(1, false, t0);
  EXPECT_EQ(woken, 2);
  ASSERT_EQ(q.read(w, buf, t0, fx)->value(), 524289u);
  // A record that arrives after the read timeout.
  ASSERT_FALSE(q.read(w, buf, t0, fx).has_value());
  // Five bytes neither fill the request nor pass the threshold. They wake the read because they
  // arrive 201 ms after it began, and the flag set here lets the repeated read return short.
  push(5, false, t0 + 201ms);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(q.timeout_flag());
  ASSERT_EQ(q.read(w, buf, t0, fx)->value(), 5u);
  EXPECT_FALSE(q.timeout_flag());
  // The remote's end.
  ASSERT_FALSE(q.read(w, buf, t0, fx).has_value());
  // The remote's end with no data also wakes the read, which then finds 0 bytes.
  push(0, true, t0);
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(q.read(w, buf, t0, fx)->value(), 0u);
}

TEST(TcpRecvQueue, TimeoutCheckWakesOnlyItsOwnReadAndOnlyWithData) {
  asio::io_context io;
  auto [writer, reader] = quil_zav::types::ByteRing::make(1 << 20);
  auto drain = std::make_shared<DrainChannel>(io.get_executor(), kDrainChannelCapacity);
  TcpRecvQueue q(std::move(reader), drain, TcpRecvLimits{}, "q");
  const auto t0 = quil_base::async::mono_now();
  int woken = 0;
  Waker w = [&] { ++woken; };
  Bytes buf(100);
  TcpRecvEffects fx;
  ASSERT_FALSE(q.read(w, buf, t0, fx).has_value());
  // No data: the read keeps waiting and the timer ends.
  TcpRecvEffects c1;
  // No value means that the timer need not run again. From then on the arrival of data decides
  // when the read is woken.
  EXPECT_EQ(q.check_timeout(t0, c1), std::nullopt);
  EXPECT_TRUE(c1.wake.empty());
  ASSERT_TRUE(writer.try_write(Bytes(10, 3)));
  // A check of another read's start changes nothing.
  TcpRecvEffects c2;
  // The start time tells the timer of one read from that of another. A timer left over from a read
  // that began 1 ms earlier must not wake this one, even with data buffered.
  q.check_timeout(t0 - 1ms, c2);
  EXPECT_TRUE(c2.wake.empty());
  TcpRecvEffects c3;
  // With the matching start time and 10 bytes buffered the check wakes the read and sets the flag,
  // so the read gives 10 bytes although it asked for 100.
  q.check_timeout(t0, c3);
  ASSERT_EQ(c3.wake.size(), 1u);
  EXPECT_TRUE(q.timeout_flag());
  EXPECT_EQ(q.read(w, buf, t0, fx)->value(), 10u);
}

TEST(TcpRecvQueue, ReadThatFreesRoomForARecordSignalsTheLoopOnce) {
  asio::io_context io;
  auto [writer, reader] = quil_zav::types::ByteRing::make(8192);
  auto drain = std::make_shared<DrainChannel>(io.get_executor(), kDrainChannelCapacity);
  TcpRecvLimits limits;
  limits.recv_buffer = 8192;
  TcpRecvQueue q(std::move(reader), drain, limits, "q");
  // 8092 of the 8192 bytes are filled.
  ASSERT_TRUE(writer.try_write(Bytes(8192 - 100, 4)));  // 100 free: the loop would wait
  Waker w = [] {};
  TcpRecvEffects fx;
  Bytes buf(1000);
  int signals = 0;
  // Empties the channel as it counts, so `signals` grows just by what came since the last call.
  auto count = [&] {
    while (drain->try_receive([&](std::error_code, bool) { ++signals; })) {
    }
  };
  ASSERT_EQ(q.read(w, buf, quil_base::async::mono_now(), fx)->value(), 1000u);  // 1100 free
  count();
  EXPECT_EQ(signals, 0);
  // The free space goes from 1100 to 2100 bytes and now holds a record of 2048. The signal comes
  // on this step across the limit, and the read after it, with room already there, adds none.
  ASSERT_EQ(q.read(w, buf, quil_base::async::mono_now(), fx)->value(), 1000u);  // 2100 free
  count();
  EXPECT_EQ(signals, 1);
  ASSERT_EQ(q.read(w, buf, quil_base::async::mono_now(), fx)->value(), 1000u);  // already had room
  count();
  EXPECT_EQ(signals, 1);
}

// ---- record lengths from a peer ----------------------------------------------------

struct BadRecordCase {
  const char* name;
  // Makes the bad bytes with the key of the stream, so a case can also send a record that decrypts
  // but breaks a later rule.
  std::function<Bytes(const AesKey&)> wire;
  // Text of the log message that names the reason; it has to appear exactly once.
  const char* log;
};

class TcpStreamBadRecord : public TcpStreamTest, public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(TcpStreamBadRecord, ClosesTheReceiveSideWithBrokenPipe) {
  const auto& c = GetParam();
  auto log = std::make_shared<quil_base::log::CaptureSink>();
  // The sink and the level belong to the whole process, so the old ones are kept and put back
  // before the counts are checked. The message sought is logged at Debug, hence the level change.
  auto old_sink = quil_base::log::set_sink(log);
  const auto old_level = quil_base::log::max_level();
  quil_base::log::set_max_level(quil_base::log::Level::Debug);
  auto [s, raw] = stream_and_raw();
  // A read waits for more than arrives.
  auto flag = std::make_shared<Flag>();
  Bytes buf(65536);
  // The request is far larger than the good record, so the read is still waiting when the bad
  // bytes are met.
  ASSERT_FALSE(s->read([flag] { flag->fire(); }, buf).has_value());
  // A good record goes first, so that there are 100 buffered bytes which the failure has to drop.
  Bytes wire = frame(encrypt(key_, random_bytes(100, 6)));
  auto bad = c.wire(key_);
  wire.insert(wire.end(), bad.begin(), bad.end());
  raw_write(*raw, wire);
  // The other cases are refused while the connection is still open. This one is bad only because
  // the connection ends before the 32 promised bytes came.
  if (std::string(c.name) == "ends_inside_a_record") raw->shutdown(asio::socket_base::shutdown_send);
  EXPECT_TRUE(flag->wait(10s));
  EXPECT_TRUE(eventually([&] { return s->recv_state() == TcpRecvStateKind::Closed; }));
  EXPECT_TRUE(eventually([&] { return s->recv_loop_ended(); }));
  auto r = s->read([] {}, buf);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value()) << "the buffered record is dropped, not read";
  EXPECT_EQ(r->error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(r->error().text, "");
  quil_base::log::set_max_level(old_level);
  quil_base::log::set_sink(old_sink);
  EXPECT_EQ(log->count("recv record loop break for err", quil_base::log::Level::Debug), 1u);
  EXPECT_EQ(log->count(c.log), 1u) << c.name;
  // The send side still works.
  const Bytes data = random_bytes(2000, 7);
  ASSERT_TRUE(write_all(*s, data));
  // 2000 bytes leave as one record of 2016, behind its length word.
  const Bytes out = raw_read(*raw, 2 + 2016);
  EXPECT_EQ(record_lengths(out), std::vector<size_t>{2016});
}

// The length word is written independently of the body, so a record can promise more bytes than
// follow it.
Bytes len_and(size_t len, size_t body) {
  Bytes b(2 + body, 0x5a);
  b[0] = uint8_t(len >> 8);
  b[1] = uint8_t(len);
  return b;
}

// 2080 is one block above the largest padded record of 2064. A plaintext of 2063 also pads to 2064
// and passes every length check, so its 15 bytes too many show after decryption. The length 65535
// comes with just 10 bytes, so it has to be refused before the body is complete.
INSTANTIATE_TEST_SUITE_P(
    Records, TcpStreamBadRecord,
    ::testing::Values(
        BadRecordCase{"zero_length", [](const AesKey&) { return len_and(0, 0); }, "record length 0 below one block"},
        BadRecordCase{"below_one_block", [](const AesKey&) { return len_and(8, 8); },
                      "record length 8 below one block"},
        BadRecordCase{"not_whole_blocks", [](const AesKey&) { return len_and(20, 20); },
                      "record length 20 not a multiple of the block"},
        BadRecordCase{"above_padded_max", [](const AesKey&) { return len_and(2080, 2080); },
                      "record length 2080 above 2064"},
        BadRecordCase{"largest_length_field", [](const AesKey&) { return len_and(65535, 10); },
                      "record length 65535"},
        BadRecordCase{"plaintext_above_max",
                      [](const AesKey& k) { return frame(encrypt(k, random_bytes(2063, 8))); },
                      "record plaintext 2063 above max record 2048"},
        BadRecordCase{"bad_padding",
                      [](const AesKey& k) {
                        // The first block of 16 zero bytes: it deciphers to zeros, and a
                        // last byte 0 is no padding.
                        Bytes c = encrypt(k, Bytes(16, 0));
                        // The 16 zero bytes encrypt to 32 with the padding block. The cut removes
                        // that block and leaves a length that is valid in itself.
                        c.resize(16);
                        return frame(c);
                      },
                      "record of length 16 does not decrypt"},
        BadRecordCase{"ends_inside_a_record", [](const AesKey&) { return len_and(32, 10); },
                      "connection ended inside a record"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refused and closed operations -------------------------------------------------

TEST_F(TcpStreamTest, SecondPendingReadOrWriteFailsAtOnceWithOther) {
  auto [a, b] = socket_pair();
  // A small send buffer so that a batch stays on its way while the peer does not read.
  a->set_option(asio::socket_base::send_buffer_size(4096));
  auto s = stream_on(a);
  Bytes buf(100);
  auto reader = std::make_shared<Flag>();
  // The flag is shared with the waker, which the stream may keep longer than this test body runs.
  ASSERT_FALSE(s->read([reader] { reader->fire(); }, buf).has_value());
  auto second = s->read([] {}, buf);
  ASSERT_TRUE(second.has_value()) << "a second read must not hang";
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().kind, IoErrorKind::Other);
  // The text starts with the stream's own name, which ties an error to its connection.
  EXPECT_EQ(second->error().text, s->to_string() + " pending read for former pending read");

  const Bytes data = random_bytes(600000, 9);
  ASSERT_EQ(s->write([] {}, data)->value(), 257u * 2048);
  auto writer = std::make_shared<Flag>();
  // The batch before this write cannot leave while the peer does not read, so this write waits and
  // its waker is kept.
  ASSERT_FALSE(s->write([writer] { writer->fire(); }, data).has_value());
  auto again = s->write([] {}, data);
  ASSERT_TRUE(again.has_value()) << "a second write must not hang";
  ASSERT_FALSE(again->has_value());
  EXPECT_EQ(again->error().kind, IoErrorKind::Other);
  EXPECT_EQ(again->error().text, s->to_string() + " pending write for former pending write");
  // The refused write neither wakes nor replaces the one that waits.
  EXPECT_FALSE(writer->is_set());
  // The first writer is still served once the batch is on its way.
  const Bytes wire = raw_read(*b, 257 * 2066);
  EXPECT_EQ(wire.size(), 257u * 2066);
  EXPECT_TRUE(writer->wait(10s));
  // No data came from the peer, so the first read is still waiting, untouched by the refused
  // second one.
  EXPECT_FALSE(reader->is_set());
}

TEST_F(TcpStreamTest, ReadableAfterTheRemoteEndWithNothingBufferedIsZeroAtOnce) {
  auto [s, raw] = stream_and_raw();
  raw_write(*raw, frame(encrypt(key_, random_bytes(10, 10))));
  raw->shutdown(asio::socket_base::shutdown_send);
  // Waits until the end was seen. From here on the calls below are answered from the queue's
  // state, and each has to be ready at its first poll.
  ASSERT_TRUE(eventually([&] { return s->recv_state() == TcpRecvStateKind::RemoteClosed; }));
  EXPECT_EQ(s->readable([] {})->value(), 10u);
  Bytes buf(100);
  // Ten bytes for a buffer of 100: after the remote's end a short read no longer waits for more.
  EXPECT_EQ(s->read([] {}, buf)->value(), 10u);
  auto r = s->readable([] {});
  ASSERT_TRUE(r.has_value()) << "readable must not wait for what cannot come";
  EXPECT_EQ(r->value(), 0u);
  EXPECT_EQ(s->read([] {}, buf)->value(), 0u);
  // The read that returned 0 closes the side; readable, which also gave 0, did not. Reads after it
  // keep giving 0 and not an error.
  EXPECT_EQ(s->recv_state(), TcpRecvStateKind::Closed);
  EXPECT_EQ(s->read([] {}, buf)->value(), 0u);
}

TEST_F(TcpStreamTest, ShutdownWriteEndsOneDirectionOnly) {
  auto [a, b] = stream_pair();
  const Bytes ab = random_bytes(3000, 11), ba = random_bytes(3000, 12);
  // Accepted but perhaps not yet sent when the shutdown follows, so the test also covers that the
  // end goes out behind the data.
  ASSERT_TRUE(write_all(*a, ab));
  // Without a waker the shutdown is only started and does not report when it is complete, so the
  // test waits for the Closed state below.
  ASSERT_TRUE(a->shutdown(ShutdownHow::Write, nullptr).has_value());
  // b reads what was sent, then the end.
  EXPECT_EQ(read_n(*b, 10000), ab);
  Bytes buf(10);
  EXPECT_EQ(read_some(*b, buf).value(), 0u);
  // a cannot write any more; the other direction still carries data.
  ASSERT_TRUE(eventually([&] { return a->send_state() == TcpSendStateKind::Closed; }));
  auto w = a->write([] {}, ab);
  ASSERT_TRUE(w && !*w);
  EXPECT_EQ(w->error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(w->error().text, "send queue closing");
  auto f = a->flush([] {});
  ASSERT_TRUE(f && !*f);
  EXPECT_EQ(f->error().text, "send queue closing");
  ASSERT_TRUE(write_all(*b, ba));
  // Asks for exactly what b wrote, so the read is filled and needs neither the timeout nor an end.
  EXPECT_EQ(read_n(*a, 3000), ba);
  // A second close completes at once.
  auto again = a->close([] {});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST_F(TcpStreamTest, ShutdownReadFailsReadsAndKeepsTheWriteSide) {
  auto [a, b] = stream_pair();
  auto flag = std::make_shared<Flag>();
  Bytes buf(100);
  ASSERT_FALSE(a->read([flag] { flag->fire(); }, buf).has_value());
  ASSERT_TRUE(a->shutdown(ShutdownHow::Read, nullptr).has_value());
  // Checked without waiting, so the wake has to happen before shutdown returns.
  EXPECT_TRUE(flag->is_set()) << "the waiting read is woken";
  auto r = a->read([] {}, buf);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(r->error().text, "read closed");
  // The receive task ends as well, although the peer has sent nothing and its side is still open.
  EXPECT_TRUE(eventually([&] { return a->recv_loop_ended(); }));
  const Bytes data = random_bytes(5000, 13);
  ASSERT_TRUE(write_all(*a, data));
  EXPECT_EQ(read_n(*b, 5000), data);
}

TEST_F(TcpStreamTest, ShutdownBothEndsBothDirections) {
  auto [a, b] = stream_pair();
  ASSERT_TRUE(a->shutdown(ShutdownHow::Both, nullptr).has_value());
  EXPECT_EQ(a->recv_state(), TcpRecvStateKind::Closed);
  // Nothing was recorded or on its way, so the send side is Closed at once.
  EXPECT_EQ(a->send_state(), TcpSendStateKind::Closed);
  Bytes buf(10);
  EXPECT_EQ(read_some(*b, buf).value(), 0u);
  EXPECT_TRUE(eventually([&] { return a->recv_loop_ended(); }));
}

TEST_F(TcpStreamTest, FailedSendClosesBothSidesAndBreaksTheOwner) {
  auto [a, b] = socket_pair();
  auto s = stream_on(a);
  // The peer goes away with a reset: the next batch fails.
  b->set_option(asio::socket_base::linger(true, 0));
  // With linger on and a time of 0 the close resets the connection, so later sends fail where an
  // orderly end would still let them through.
  b->close();
  const Bytes data = random_bytes(600000, 14);
  // The first write may still be accepted before the failure is noticed, so the loop keeps writing
  // until the queue is Closed or a write is refused.
  for (int i = 0; i < 200 && s->send_state() != TcpSendStateKind::Closed; ++i) {
    auto w = block<size_t>([&](const Waker& wk) { return s->write(wk, data); });
    if (!w) break;
  }
  ASSERT_TRUE(eventually([&] { return s->send_state() == TcpSendStateKind::Closed; }));
  // The owner hears of it once the send task has closed the read side too.
  auto broken = [&] {
    std::lock_guard l(mu_);
    return breaks_.size();
  };
  EXPECT_TRUE(eventually([&] { return broken() > 0; }));
  EXPECT_EQ(s->recv_state(), TcpRecvStateKind::Closed);
  // Both of the stream's tasks have ended on the io thread (the report comes from there).
  drain_io();
  // The read side and the send side both end here, but the owner is told a single time.
  EXPECT_EQ(broken(), 1u);
}

// ---- read coalescing on the manual clock ------------------------------------------

TEST_F(TcpStreamTest, ShortReadCompletesAfterTheReadTimeoutOrAtTheRemoteEnd) {
  auto& clock = manual_clock();
  auto [s, raw] = stream_and_raw();
  raw_write(*raw, frame(encrypt(key_, random_bytes(100, 15))));
  // The record has to be in the buffer before the read begins; otherwise its arrival, not the
  // timeout, could be what completes the read.
  ASSERT_TRUE(eventually([&] { return s->readable([] {}).has_value(); }));
  Bytes buf(65536);
  auto flag = std::make_shared<Flag>();
  ASSERT_FALSE(s->read([flag] { flag->fire(); }, buf).has_value());
  // 150 ms are within the read timeout; the 51 ms further down bring it to 201, just past it. The
  // waits on the flag are real time for the io thread to act.
  clock.advance(150ms);
  EXPECT_FALSE(flag->wait(30ms));
  clock.advance(51ms);
  ASSERT_TRUE(flag->wait(10s));
  EXPECT_EQ(s->read([] {}, buf)->value(), 100u);

  // Nothing buffered: the timeout does not complete the read; the first record after
  // it does.
  auto flag2 = std::make_shared<Flag>();
  ASSERT_FALSE(s->read([flag2] { flag2->fire(); }, buf).has_value());
  // This timeout passes with an empty buffer. The read remembers it, so the 7 bytes sent next
  // complete it without another advance of the clock.
  clock.advance(300ms);
  EXPECT_FALSE(flag2->wait(30ms));
  raw_write(*raw, frame(encrypt(key_, random_bytes(7, 16))));
  ASSERT_TRUE(flag2->wait(10s));
  EXPECT_EQ(s->read([] {}, buf)->value(), 7u);

  // A short read completes at once when the remote ends its direction.
  raw_write(*raw, frame(encrypt(key_, random_bytes(20, 17))));
  ASSERT_TRUE(eventually([&] { return s->readable([] {}).has_value(); }));
  auto flag3 = std::make_shared<Flag>();
  ASSERT_FALSE(s->read([flag3] { flag3->fire(); }, buf).has_value());
  // The clock has not moved since this read began, so the end of the direction is the sole thing
  // that can complete it.
  raw->shutdown(asio::socket_base::shutdown_send);
  ASSERT_TRUE(flag3->wait(10s));
  EXPECT_EQ(s->read([] {}, buf)->value(), 20u);
  EXPECT_EQ(s->read([] {}, buf)->value(), 0u);
}

// ---- volume ------------------------------------------------------------------------

TEST_F(TcpStreamTest, SixtyFourMebibytesEachWayArriveWhole) {
  auto [a, b] = stream_pair();
  constexpr size_t kTotal = 64u << 20;
  // The writer thread fills `sent`, the reader thread the other two. They share no field and are
  // joined before the values are compared, so no lock is needed.
  struct Side {
    quil_base::crypto::HashValue sent, received;
    size_t got = 0;
  };
  // Carries one direction and returns when both of its threads are done.
  auto pump = [](TcpStream& from, TcpStream& to, uint32_t seed, Side& side) {
    std::thread writer([&] {
      std::mt19937 rng(seed);
      quil_base::crypto::Sha256Hasher h;
      Bytes chunk(100000);
      for (size_t done = 0; done < kTotal;) {
        const size_t n = std::min(chunk.size(), kTotal - done);
        // Mixed sizes: small writes go through recordings too.
        const size_t m = (rng() % 4 == 0) ? std::min<size_t>(n, rng() % 1500 + 1) : n;
        for (size_t i = 0; i < m; ++i) chunk[i] = static_cast<uint8_t>(rng());
        h.update(std::span<const uint8_t>(chunk).first(m));
        // Returns only after the stream took all `m` bytes, so the chunk can be filled anew in the
        // next round.
        if (!write_all(from, std::span<const uint8_t>(chunk).first(m))) return;
        done += m;
      }
      side.sent = h.finish();
      (void)block<void>([&](const Waker& w) { return from.close(w); });
    });
    std::thread reader([&] {
      quil_base::crypto::Sha256Hasher h;
      Bytes buf(65536);
      for (;;) {
        auto r = read_some(to, buf);
        // 0 is the end that the writer's close sends after the last byte. The reader stops by it
        // and not by a count, so surplus bytes would show in `got`.
        if (!r || *r == 0) break;
        h.update(std::span<const uint8_t>(buf).first(*r));
        side.got += *r;
      }
      side.received = h.finish();
    });
    writer.join();
    reader.join();
  };
  Side ab, ba;
  // Both directions run at once over the same two streams, so each stream sends and receives at
  // the same time.
  std::thread t1([&] { pump(*a, *b, 21, ab); });
  std::thread t2([&] { pump(*b, *a, 22, ba); });
  t1.join();
  t2.join();
  // The counts tell lost or extra bytes from changed or reordered ones, which only the hashes
  // below would show.
  EXPECT_EQ(ab.got, kTotal);
  EXPECT_EQ(ba.got, kTotal);
  EXPECT_EQ(ab.sent, ab.received);
  EXPECT_EQ(ba.sent, ba.received);
}

}  // namespace

}  // namespace stream_tcp_test
