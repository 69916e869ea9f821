#include "quil_platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// The duplicate is the same socket: it receives what is sent to the original's port, and
// closing it leaves the original open. A descriptor that is not open has no duplicate.
TEST(Duplicate, IsTheSameSocketAndClosesOnItsOwn) {
  LoopbackUdp rx;
  std::error_code ec;
  const int copy = qs::duplicate(rx.fd, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_GE(copy, 0);
  EXPECT_NE(copy, rx.fd);
  const char byte = 'x';
  LoopbackUdp tx;
  ASSERT_EQ(::sendto(tx.fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr), 1);
  char got = 0;
  EXPECT_EQ(::recv(copy, &got, 1, 0), 1);
  EXPECT_EQ(got, 'x');
  qs::close_descriptor(copy);
  EXPECT_EQ(::fcntl(copy, F_GETFD), -1) << "the duplicate is closed";
  EXPECT_NE(::fcntl(rx.fd, F_GETFD), -1) << "the original stays open";

  EXPECT_EQ(qs::duplicate(copy, ec), -1);
  EXPECT_EQ(ec, std::errc::bad_file_descriptor);
  qs::close_descriptor(-1);  // nothing to close
}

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

// Datagrams of the given lengths, each of its own bytes (its index in the first two).
std::vector<std::vector<uint8_t>> numbered(const std::vector<size_t>& lens) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < lens.size(); ++i) {
    out.emplace_back(lens[i], uint8_t(0x30 + i % 11));
    if (lens[i] > 0) out.back()[0] = uint8_t(i);
    if (lens[i] > 1) out.back()[1] = uint8_t(i >> 8);
  }
  return out;
}

std::vector<qs::OutDatagram> batch_of(const std::vector<std::vector<uint8_t>>& d) {
  std::vector<qs::OutDatagram> b;
  for (const auto& x : d) b.push_back({x.data(), x.size()});
  return b;
}

std::vector<size_t> repeat(size_t count, size_t len) { return std::vector<size_t>(count, len); }
std::vector<size_t> join(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whatever the runs a batch falls into (one length, the last of a run shorter, a longer
// one that ends a run, more than one message carries, a zero-length datagram), a plain
// receiver sees exactly the datagrams of the batch, whole, each alone and in order.
TEST(SendSegmentedToNonblocking, APlainReceiverSeesEveryDatagramAsSent) {
  LoopbackUdp rx, tx;
  struct Case {
    const char* name;
    std::vector<size_t> lens;
  };
  const Case cases[] = {
      {"one", {1292}},
      {"a run of one length", repeat(20, 1292)},
      {"a run whose last is shorter, then another run", join(join(repeat(10, 1292), {77}), repeat(5, 1292))},
      {"a longer datagram ends a run", join(join(repeat(3, 500), {900}), repeat(3, 900))},
      {"more than a message's segments", repeat(150, 100)},
      {"more than a message's bytes", repeat(120, 1300)},
      {"lengths that vary", {3, 1400, 5, 5, 5, 1, 1400, 1400, 700, 1400}},
      {"a zero-length datagram inside a run", {600, 600, 0, 600, 600}},
  };
  std::vector<uint8_t> buf(70'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = numbered(c.lens);
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const auto r = qs::send_segmented_to_nonblocking(tx.fd, batch_of(out), &rx.addr, sizeof rx.addr, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(r.sent, out.size());
    EXPECT_EQ(r.lost, 0u);
    for (size_t i = 0; i < out.size(); ++i) {
      const ssize_t n = ::recv(rx.fd, buf.data(), buf.size(), 0);
      ASSERT_EQ(n, ssize_t(out[i].size())) << i;
      EXPECT_TRUE(std::equal(out[i].begin(), out[i].end(), buf.begin())) << i;
    }
    EXPECT_EQ(::recv(rx.fd, buf.data(), buf.size(), MSG_DONTWAIT), -1);
  }
}

// A receiver that takes coalesced runs gets a run as one slot that says its segment
// length; cut at that length, the slots give back the datagrams in order.
TEST(SendSegmentedToNonblocking, ACoalescingReceiverGetsRunsItCutsBackIntoTheDatagrams) {
  LoopbackUdp rx, tx;
  if (!qs::enable_receive_coalescing(rx.fd)) GTEST_SKIP() << "this kernel does not coalesce UDP receives";
  const auto out = numbered(join(join(repeat(20, 1000), {300}), join(repeat(30, 1292), {1292})));
  std::error_code ec;
  const auto r = qs::send_segmented_to_nonblocking(tx.fd, batch_of(out), &rx.addr, sizeof rx.addr, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(r.sent, out.size());
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(65536));
  std::vector<qs::InDatagram> slots(bufs.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].data = bufs[i].data();
    slots[i].cap = bufs[i].size();
  }
  std::vector<std::vector<uint8_t>> got;
  size_t coalesced = 0;
  while (got.size() < out.size()) {
    const size_t n = qs::receive_many(rx.fd, slots, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_GT(n, 0u);
    for (size_t i = 0; i < n; ++i) {
      const size_t seg = slots[i].segment ? slots[i].segment : slots[i].len;
      if (slots[i].segment) ++coalesced;
      for (size_t at = 0; at < slots[i].len; at += seg) {
        const auto* p = static_cast<const uint8_t*>(slots[i].data) + at;
        got.emplace_back(p, p + std::min(seg, slots[i].len - at));
      }
    }
  }
  EXPECT_EQ(got, out);
  // Loopback keeps a segmented send whole up to the socket: the two runs come as two.
  EXPECT_EQ(coalesced, 2u);
}

// receive_queued never waits: on an empty socket it returns 0 with no error at once
// (the socket is a blocking one), and it takes what is queued, at most its slots, in
// order; a closed descriptor is an error.
TEST(ReceiveQueued, ReturnsAtOnceAndTakesWhatIsQueued) {
  LoopbackUdp rx, tx;
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(2048));
  std::vector<qs::InDatagram> slots(bufs.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].data = bufs[i].data();
    slots[i].cap = bufs[i].size();
  }
  std::error_code ec;
  EXPECT_EQ(qs::receive_queued(rx.fd, slots, ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
  const auto out = numbered(repeat(6, 100));
  const auto r = qs::send_segmented_to_nonblocking(tx.fd, batch_of(out), &rx.addr, sizeof rx.addr, ec);
  ASSERT_EQ(r.sent, out.size());
  std::vector<std::vector<uint8_t>> got;
  for (size_t want : {4u, 2u, 0u}) {
    // Loopback queues a sent datagram before the send returns.
    const size_t n = qs::receive_queued(rx.fd, slots, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(n, want);
    for (size_t i = 0; i < n; ++i) {
      const auto* p = static_cast<const uint8_t*>(slots[i].data);
      got.emplace_back(p, p + slots[i].len);
    }
  }
  EXPECT_EQ(got, out);
  const int fd = ::dup(rx.fd);
  ::close(fd);
  EXPECT_EQ(qs::receive_queued(fd, slots, ec), 0u);
  EXPECT_TRUE(qs::is_bad_descriptor(ec)) << ec.message();
}

// A run the system will not segment (here a socket that sends without checksums, which
// segmentation needs) fails as refused, the whole run lost with it and what came before
// sent; other failures are not refusals.
TEST(SendSegmentedToNonblocking, RefusedRunsAndOtherFailures) {
  LoopbackUdp rx, tx, nocheck;
  const int one = 1;
  ASSERT_EQ(::setsockopt(nocheck.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  struct Case {
    const char* name;
    int fd;
    std::vector<size_t> lens;
    size_t sent, lost;
    bool refused;
    int error;
  };
  const Case cases[] = {
      {"a run, refused", nocheck.fd, repeat(5, 1000), 0, 5, true, EINVAL},
      {"a single datagram, then a run refused", nocheck.fd, join({40}, repeat(4, 1000)), 1, 4, true, EINVAL},
      {"a closed descriptor", -1, repeat(5, 1000), 0, 5, false, EBADF},
      {"a datagram larger than UDP carries", tx.fd, {10, 10, 70'000, 10}, 2, 1, false, EMSGSIZE},
  };
  std::vector<uint8_t> buf(70'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = numbered(c.lens);
    std::error_code ec;
    const auto r = qs::send_segmented_to_nonblocking(c.fd, batch_of(out), &rx.addr, sizeof rx.addr, ec);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.lost, c.lost);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(ec.value(), c.error) << ec.message();
    for (size_t i = 0; i < c.sent; ++i) {
      const ssize_t n = ::recv(rx.fd, buf.data(), buf.size(), 0);
      ASSERT_EQ(n, ssize_t(out[i].size())) << i;
    }
    EXPECT_EQ(::recv(rx.fd, buf.data(), buf.size(), MSG_DONTWAIT), -1);
  }
}

// The retransmission cap on a TCP socket reads back as set, beside the user time-out that
// keeps the kernel's give-up time; a bad descriptor is an error,
// not a crash. Kernels before 6.15 have no such setting: the case says so and skips.
TEST(TcpMaxRetransmitTimeout, SetsAndReadsBackTheCap) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  std::error_code ec;
  if (!qs::set_tcp_max_retransmit_timeout(fd, 5000, ec)) {
    ::close(fd);
    GTEST_SKIP() << "this kernel has no cap on the retransmission time-out: " << ec.message();
  }
  unsigned got = 0;
  ASSERT_TRUE(qs::tcp_max_retransmit_timeout(fd, got, ec)) << ec.message();
  EXPECT_EQ(got, 5000u);
  // The give-up time stays the kernel's uncapped one.
  ASSERT_TRUE(qs::tcp_user_timeout(fd, got, ec)) << ec.message();
  EXPECT_EQ(got, qs::kTcpGiveUpMs);
  ASSERT_TRUE(qs::set_tcp_max_retransmit_timeout(fd, 2500, ec)) << ec.message();
  ASSERT_TRUE(qs::tcp_max_retransmit_timeout(fd, got, ec)) << ec.message();
  EXPECT_EQ(got, 2500u);
  ::close(fd);
  EXPECT_FALSE(qs::set_tcp_max_retransmit_timeout(fd, 5000, ec));
  EXPECT_EQ(ec.value(), EBADF);
  EXPECT_FALSE(qs::tcp_max_retransmit_timeout(fd, got, ec));
}

// The progress follows what the peer's kernel took, whether or not the peer's program
// read it: the acknowledged count grows by every byte sent once the peer holds them (in
// its receive buffer, unread), and nothing is left queued then; bytes the peer cannot
// take yet (its buffer full) stay queued. A descriptor that is not open is an error.
TEST(TcpSendProgress, CountsWhatThePeersKernelTookUnread) {
  const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lst, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(lst, 1), 0);
  const int tx = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int rx = ::accept(lst, nullptr, nullptr);
  ASSERT_GE(rx, 0);
  std::error_code ec;
  qs::TcpSendProgress start;
  ASSERT_TRUE(qs::tcp_send_progress(tx, start, ec)) << ec.message();
  EXPECT_LE(start.acked, 1u);
  EXPECT_EQ(start.queued, 0u);
  const std::vector<uint8_t> data(100000, 0x5a);
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(tx, data.data() + sent, data.size() - sent, 0);
    ASSERT_GT(n, 0);
    sent += size_t(n);
  }
  // Loopback acknowledges at once; the bound is there only for a hung machine.
  qs::TcpSendProgress now = start;
  for (int i = 0; i < 100000 && now.acked < start.acked + data.size(); ++i) {
    ASSERT_TRUE(qs::tcp_send_progress(tx, now, ec)) << ec.message();
    if (now.acked < start.acked + data.size()) {
      pollfd none{-1, 0, 0};
      (void)::poll(&none, 0, 1);
    }
  }
  EXPECT_EQ(now.acked, start.acked + data.size());
  EXPECT_EQ(now.queued, 0u);
  // A peer that never reads: once its buffer is full, what we write stays queued.
  const int small = 4096;
  (void)::setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int flags = ::fcntl(tx, F_GETFL);
  ASSERT_EQ(::fcntl(tx, F_SETFL, flags | O_NONBLOCK), 0);
  while (::send(tx, data.data(), data.size(), 0) > 0) {
  }
  ASSERT_TRUE(qs::tcp_send_progress(tx, now, ec)) << ec.message();
  EXPECT_GT(now.queued, 0u);
  ::close(rx);
  ::close(tx);
  ::close(lst);
  EXPECT_FALSE(qs::tcp_send_progress(tx, now, ec));
  EXPECT_EQ(ec.value(), EBADF);
}

}  // namespace

}  // namespace socket_test

namespace socket_test {
namespace {

size_t rmem_max() {
  FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
  if (!f) return 0;
  unsigned long v = 0;
  if (std::fscanf(f, "%lu", &v) != 1) v = 0;
  std::fclose(f);
  return v;
}

bool has_net_admin() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  unsigned long long eff = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "CapEff: %llx", &eff) == 1) break;
  std::fclose(f);
  return (eff >> 12) & 1;  // CAP_NET_ADMIN
}

// What a plain request for `bytes` gets on a fresh socket: the cap's share.
size_t plain_receive_buffer(size_t bytes) {
  LoopbackUdp s;
  const int want = int(bytes);
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  (void)::getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  return size_t(got);
}

}  // namespace

// A buffer asked for beyond the system's cap: a process that may pass the cap gets all
// of it, and one that may not gets what a plain request gets (no failure, no less).
// Run as root, the second half runs in a child that gave up root first.
TEST(SetReceiveBuffer, PassesTheSystemCapOnlyWhereTheProcessMay) {
  const size_t cap = rmem_max();
  if (cap == 0) GTEST_SKIP() << "no net.core.rmem_max to read";
  const size_t wanted = 2 * cap + (1 << 20);
  const size_t plain = plain_receive_buffer(wanted);
  ASSERT_LT(plain, wanted) << "the cap does not hold a plain request here";
  if (has_net_admin()) {
    LoopbackUdp s;
    EXPECT_GE(qs::set_receive_buffer(s.fd, wanted), wanted);
  }
  if (::geteuid() != 0) {
    LoopbackUdp s;
    EXPECT_EQ(qs::set_receive_buffer(s.fd, wanted), plain);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 65534: nobody. Dropping root clears the effective capabilities.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    if (has_net_admin()) ::_exit(3);
    LoopbackUdp s;
    ::_exit(qs::set_receive_buffer(s.fd, wanted) == plain ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the unprivileged size differs from a plain request's; 2: setresuid failed";
}

}  // namespace socket_test
