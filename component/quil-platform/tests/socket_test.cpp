#include "quil_platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace socket_test {

namespace {

namespace qs = quil_platform::socket;

// A UDP socket on 127.0.0.1, port chosen by the kernel; closed with the object.
struct LoopbackUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  LoopbackUdp() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int rcvbuf = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LoopbackUdp() { ::close(fd); }
};

// More datagrams than one system call takes, each of its own length and bytes: every
// one arrives, whole and in order, and the count says all went out.
TEST(SendManyToNonblocking, EveryDatagramArrivesWholeAndInOrder) {
  LoopbackUdp rx, tx;
  constexpr size_t kCount = 150;
  std::vector<std::vector<uint8_t>> out(kCount);
  std::vector<qs::OutDatagram> batch;
  for (size_t i = 0; i < kCount; ++i) {
    out[i].assign(1 + (i * 37) % 1472, uint8_t(i));
    out[i][0] = uint8_t(i >> 8);
    batch.push_back({out[i].data(), out[i].size()});
  }
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(qs::send_many_to_nonblocking(tx.fd, batch, &rx.addr, sizeof rx.addr, ec), kCount);
  EXPECT_FALSE(ec) << ec.message();
  std::vector<uint8_t> buf(2048);
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const ssize_t n = ::recv(rx.fd, buf.data(), buf.size(), 0);
    ASSERT_EQ(n, ssize_t(out[i].size()));
    EXPECT_TRUE(std::equal(out[i].begin(), out[i].end(), buf.begin()));
  }
}

TEST(SendManyToNonblocking, NothingToSendAndFailures) {
  LoopbackUdp rx;
  uint8_t byte = 7;
  std::vector<uint8_t> huge(70'000, 1);
  const qs::OutDatagram two[] = {{&byte, 1}, {&byte, 1}};
  const qs::OutDatagram too_big_second[] = {{&byte, 1}, {huge.data(), huge.size()}, {&byte, 1}};
  struct Case {
    const char* name;
    int fd;
    std::span<const qs::OutDatagram> datagrams;
    size_t sent;
    int error;
  };
  const Case cases[] = {
      {"an empty batch", rx.fd, {}, 0, 0},
      {"a closed descriptor: the first datagram fails", -1, two, 0, EBADF},
      {"the second is larger than UDP carries: one went out", rx.fd, too_big_second, 1, EMSGSIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    EXPECT_EQ(qs::send_many_to_nonblocking(c.fd, c.datagrams, &rx.addr, sizeof rx.addr, ec), c.sent);
    EXPECT_EQ(ec.value(), c.error) << ec.message();
  }
}

// Batches around the size one system call takes, of equal and of varying lengths:
// every datagram arrives whole, as its own datagram and in order, and a datagram that
// cannot be sent (larger than UDP carries) stops the batch exactly there, wherever it
// falls against a call's boundary, with the earlier ones out.
TEST(SendManyToNonblocking, BatchSizesAndWhereAPartialSendStops) {
  LoopbackUdp rx, tx;
  std::vector<uint8_t> huge(70'000, 1);
  struct Case {
    size_t count;
    size_t bad;   // index of a datagram too large to send; count when none
    size_t len;   // of each datagram; 0: lengths that vary
    size_t last;  // length of the last one when not 0
  };
  const Case cases[] = {{1, 1, 3, 0},      {2, 2, 3, 0},       {63, 63, 3, 0},    {64, 64, 3, 0},
                        {65, 65, 3, 0},    {129, 129, 3, 0},   {3, 0, 3, 0},      {10, 5, 3, 0},
                        {70, 63, 3, 0},    {70, 64, 3, 0},     {130, 65, 3, 0},   {130, 128, 3, 0},
                        {200, 200, 1400, 0}, {100, 100, 1400, 77}, {100, 47, 1400, 0}, {90, 90, 0, 0},
                        {40, 40, 1400, 1401}};
  std::vector<uint8_t> buf(2048);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " datagrams of " << c.len << ", bad at " << c.bad);
    std::vector<std::vector<uint8_t>> out(c.count);
    std::vector<qs::OutDatagram> batch;
    for (size_t i = 0; i < c.count; ++i) {
      size_t len = c.len ? c.len : 3 + (i % 4 == 3 ? 0 : 100 * (i % 4));
      if (i + 1 == c.count && c.last) len = c.last;
      out[i].assign(len, uint8_t(0xA0 + i % 7));
      out[i][0] = uint8_t(i);
      out[i][1] = uint8_t(i >> 8);
      out[i][2] = uint8_t(c.count);
      if (i == c.bad)
        batch.push_back({huge.data(), huge.size()});
      else
        batch.push_back({out[i].data(), out[i].size()});
    }
    std::error_code ec;
    const size_t sent = qs::send_many_to_nonblocking(tx.fd, batch, &rx.addr, sizeof rx.addr, ec);
    EXPECT_EQ(sent, std::min(c.count, c.bad));
    EXPECT_EQ(ec.value(), c.bad < c.count ? EMSGSIZE : 0) << ec.message();
    for (size_t i = 0; i < sent; ++i) {
      const ssize_t n = ::recv(rx.fd, buf.data(), buf.size(), 0);
      ASSERT_EQ(n, ssize_t(out[i].size())) << i;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), out[i]) << i;
    }
    // Nothing beyond the failed datagram was sent.
    EXPECT_EQ(::recv(rx.fd, buf.data(), buf.size(), MSG_DONTWAIT), -1);
  }
}

}  // namespace

}  // namespace socket_test
