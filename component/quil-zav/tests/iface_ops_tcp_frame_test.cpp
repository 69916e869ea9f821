// Reading one frame off a TCP interface: a loopback TCP pair where the test writes the
// exact bytes of the length word and body, then checks the kind, the body, how much the
// read took off the connection, and the errors of short buffers and early closes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "iface_support.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/tcp.h"

namespace iface_ops_tcp_frame_test {

namespace {
namespace interface = quil_zav::interface;
using iface_test::Identity;
using iface_test::random_session_key;
using quil_base::Result;
using zav_test::endpoint;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_zav::interface::FrameKind;
using quil_zav::interface::RawFrame;
using quil_zav::interface::TcpInterface;
using tcp = asio::ip::tcp;

// One connection on loopback: `writer` is the test's end, `reader` the TcpInterface's.
// The io_context runs on a thread of its own; the test writes synchronously.
class TcpFramePair : public ::testing::Test {
 protected:
  void SetUp() override {
    runner = std::thread([this] { io.run(); });
    open_pair();
  }
  void TearDown() override {
    close_pair();
    work.reset();
    runner.join();
  }
  // A fresh connection in place of the current one.
  void open_pair() {
    close_pair();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer = std::make_unique<tcp::socket>(io);
    writer->connect(acceptor.local_endpoint());
    reader_socket = std::make_shared<tcp::socket>(io);
    acceptor.accept(*reader_socket);
    reader = std::make_shared<TcpInterface>(reader_socket, endpoint("L4tcp127.0.0.1:0"), endpoint("L4tcp127.0.0.1:0"),
                                            peer.id, peer.device.desc, random_session_key());
  }
  void close_pair() {
    std::error_code ec;
    if (writer) writer->close(ec);
    writer.reset();
    reader.reset();
    if (reader_socket) reader_socket->close(ec);
    reader_socket.reset();
  }

  void write(const std::vector<uint8_t>& bytes) { asio::write(*writer, asio::buffer(bytes)); }
  // The frame read into `buf` by the interface (bounded in real time).
  quil_base::Result<RawFrame> read(std::vector<uint8_t>& buf) {
    auto f = asio::co_spawn(io, reader->receive_box_raw(buf), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not complete";
      return quil_base::err(ErrorCode::Timeout, "test read");
    }
    return f.get();
  }
  // Bytes still unread on the reader's end, once `n` of them arrived (bounded only
  // against a hang).
  size_t unread_after(size_t n) {
    size_t got = 0;
    (void)quil_testing::eventually([&] {
      std::error_code ec;
      return (got = reader_socket->available(ec)) >= n;
    });
    return got;
  }
  static std::vector<uint8_t> frame(uint16_t word, size_t body_len, uint8_t fill = 0) {
    std::vector<uint8_t> out{uint8_t(word >> 8), uint8_t(word & 0xff)};
    for (size_t i = 0; i < body_len; ++i) out.push_back(uint8_t(fill + i * 7));
    return out;
  }

  Identity peer = Identity::make("frame-peer", secp_key());
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::unique_ptr<tcp::socket> writer;
  std::shared_ptr<tcp::socket> reader_socket;
  std::shared_ptr<TcpInterface> reader;
  std::thread runner;
};

TEST_F(TcpFramePair, LengthWordGivesKindAndBodyAndTheReadTakesOnlyTheFrame) {
  struct Case {
    const char* name;
    uint16_t word;
    size_t buffer;
    FrameKind kind;
    size_t body;
  };
  const Case cases[] = {
      {"empty box", 0x0000, 100, FrameKind::Box, 0},
      {"largest box", 0x8000, 2 + 32768, FrameKind::Box, 32768},
      {"smallest raw data", 0x8001, 100, FrameKind::RawData, 1},
      {"largest raw data", 0xFFFF, 2 + 32767, FrameKind::RawData, 32767},
      {"fills the buffer exactly", 98, 100, FrameKind::Box, 98},
      {"raw data filling the buffer", 0x8000 + 98, 100, FrameKind::RawData, 98},
  };
  // Every frame is followed by a marker frame that must stay on the connection.
  const std::vector<uint8_t> marker = frame(3, 3, 0xA0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = frame(c.word, c.body, uint8_t(c.word));
    bytes.insert(bytes.end(), marker.begin(), marker.end());
    write(bytes);
    std::vector<uint8_t> buf(c.buffer, 0xEE);
    auto got = read(buf);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->kind, c.kind);
    ASSERT_EQ(got->body.size(), c.body);
    EXPECT_EQ(got->body.data(), buf.data() + 2) << "the body lies right behind the length word";
    EXPECT_TRUE(std::equal(got->body.begin(), got->body.end(), bytes.begin() + 2));
    EXPECT_EQ(buf[0], uint8_t(c.word >> 8));
    EXPECT_EQ(buf[1], uint8_t(c.word));
    EXPECT_EQ(unread_after(marker.size()), marker.size()) << "the read went past its frame";
    // The marker is the next frame, whole.
    std::vector<uint8_t> small(8);
    auto next = read(small);
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(std::vector<uint8_t>(next->body.begin(), next->body.end()),
              std::vector<uint8_t>(marker.begin() + 2, marker.end()));
  }
}

TEST_F(TcpFramePair, FrameLargerThanTheBufferLeavesItsBodyUnread) {
  struct Case {
    const char* name;
    uint16_t word;
    size_t buffer;
    size_t body_written;
  };
  const Case cases[] = {
      {"99 into 100", 99, 100, 99},
      {"largest box into a box buffer one short", 0x8000, 2 + 32767, 32768},
      {"raw data one past", 0x8000 + 99, 100, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(frame(c.word, c.body_written));
    std::vector<uint8_t> buf(c.buffer);
    auto got = read(buf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(got.error().msg(), "buffer not enough");
    // Only the length word was taken: the whole body is still there.
    EXPECT_EQ(unread_after(c.body_written), c.body_written);
    // Drain it so the next case starts on a frame boundary.
    std::vector<uint8_t> sink(c.body_written);
    asio::read(*reader_socket, asio::buffer(sink));
  }
  // A buffer that cannot even hold the length word reads nothing.
  write(frame(1, 1));
  std::vector<uint8_t> tiny(1);
  auto got = read(tiny);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(unread_after(3), 3u);
}

TEST_F(TcpFramePair, CloseInsideTheFrameIsAnUnexpectedEndOfStream) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one byte of the length word", {0x00}},
      {"inside the body", [] {
         auto f = frame(16, 16);
         f.resize(2 + 5);
         return f;
       }()},
      {"inside raw data", [] {
         auto f = frame(0x8000 + 10, 10);
         f.resize(2 + 9);
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_pair();
    if (!c.sent.empty()) write(c.sent);
    writer->shutdown(tcp::socket::shutdown_send);
    std::vector<uint8_t> buf(100);
    auto got = read(buf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), ErrorCode::UnexpectedEof) << got.error().to_string();
  }
}

TEST_F(TcpFramePair, ResetConnectionIsAnIoErrorNotAnEndOfStream) {
  write({0x00});
  ASSERT_EQ(unread_after(1), 1u);
  // Linger zero: the close sends a reset instead of an orderly end.
  writer->set_option(asio::socket_base::linger(true, 0));
  writer->close();
  std::vector<uint8_t> buf(100);
  auto got = read(buf);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().code(), ErrorCode::Ok);
  EXPECT_NE(got.error().code(), ErrorCode::UnexpectedEof) << got.error().to_string();
}

// The package interface reads the connection in bulk: raw data frames that arrive
// together, or cut at any byte, come out one by one with their exact bodies; a close
// inside a frame is still the end-of-stream error.
TEST_F(TcpFramePair, PackageInterfaceReadsRawFramesInBulkAtAnyCut) {
  using quil_zav::interface::PackageInterface;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> wire;
  for (size_t i = 0; i < 60; ++i) {
    const size_t len = 1 + (i * 733) % 1470;
    frames.push_back(frame(uint16_t(0x8000 + len), len, uint8_t(i)));
    wire.insert(wire.end(), frames.back().begin(), frames.back().end());
  }
  const size_t cuts[] = {1, 2, 3, 1471, 1472, 4096, 70'000};
  for (const size_t cut : cuts) {
    SCOPED_TRACE("written in pieces of " + std::to_string(cut));
    open_pair();
    auto iface = PackageInterface::from(*reader);
    auto reading = asio::co_spawn(
        io,
        [](std::shared_ptr<PackageInterface> p, size_t n) -> asio::awaitable<std::vector<std::vector<uint8_t>>> {
          std::vector<std::vector<uint8_t>> out;
          std::vector<uint8_t> buf(30720);
          for (size_t i = 0; i < n; ++i) {
            auto f = co_await p->receive_package(buf);
            if (!f) break;
            auto* raw = std::get_if<std::span<uint8_t>>(&*f);
            if (!raw) break;
            std::vector<uint8_t> whole{buf[0], buf[1]};
            whole.insert(whole.end(), raw->begin(), raw->end());
            out.push_back(std::move(whole));
          }
          co_return out;
        }(iface, frames.size()),
        asio::use_future);
    for (size_t at = 0; at < wire.size(); at += cut) {
      write(std::vector<uint8_t>(wire.begin() + long(at), wire.begin() + long(std::min(wire.size(), at + cut))));
      if (cut < 8 && at % 97 == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reading.get(), frames);
  }
  // Half a frame, then the close.
  open_pair();
  auto iface = PackageInterface::from(*reader);
  write(std::vector<uint8_t>(frames[5].begin(), frames[5].begin() + 10));
  writer->close();
  std::vector<uint8_t> buf(30720);
  // The frame holds no default state: the read hands back its error, if any.
  auto f = asio::co_spawn(
      io,
      [](std::shared_ptr<PackageInterface> p, std::vector<uint8_t>* b) -> asio::awaitable<std::optional<quil_base::Error>> {
        auto r = co_await p->receive_package(*b);
        if (r) co_return std::nullopt;
        co_return r.error();
      }(iface, &buf),
      asio::use_future);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto got = f.get();
  ASSERT_TRUE(got) << "a half frame read as whole";
  EXPECT_EQ(got->code(), ErrorCode::UnexpectedEof);
  EXPECT_EQ(got->msg(), "connection closed before the frame ended");
}

// Frames sent together leave the socket as the same bytes as frames sent one by one.
TEST_F(TcpFramePair, FramesSentTogetherAreTheBytesOfFramesSentOneByOne) {
  using quil_zav::interface::PackageInterface;
  // The writer's end is the package interface here: swap the roles of the pair.
  auto sender = PackageInterface::from(*reader);
  std::vector<uint8_t> one_by_one, together;
  for (size_t i = 0; i < 5; ++i) {
    auto f = frame(0, 100 + i * 300, uint8_t(i));
    ASSERT_TRUE(PackageInterface::put_raw_header(f));
    one_by_one.insert(one_by_one.end(), f.begin(), f.end());
  }
  for (size_t i = 0; i < 5; ++i) {
    auto f = frame(0, 100 + i * 300, uint8_t(i));
    auto sent = asio::co_spawn(io, sender->send_raw_data(f), asio::use_future);
    ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(sent.get());
  }
  auto sent = asio::co_spawn(io, sender->send_frames(one_by_one), asio::use_future);
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(sent.get());
  std::vector<uint8_t> got(2 * one_by_one.size());
  asio::read(*writer, asio::buffer(got));
  EXPECT_TRUE(std::equal(one_by_one.begin(), one_by_one.end(), got.begin()));
  EXPECT_TRUE(std::equal(one_by_one.begin(), one_by_one.end(), got.begin() + long(one_by_one.size())));
  // Raw data is 1 to 32767 bytes.
  std::vector<uint8_t> empty(2), huge(2 + 32768);
  EXPECT_EQ(PackageInterface::put_raw_header(empty).error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(PackageInterface::put_raw_header(huge).error().code(), ErrorCode::InvalidParam);
}

}  // namespace

}  // namespace iface_ops_tcp_frame_test
