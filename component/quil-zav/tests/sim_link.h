#pragma once
// A deterministic simulated link on loopback, for running two test stacks over loss,
// duplication, reordering, delay and partitions. It only moves datagrams and bytes:
// every package still goes through both stacks' real encoders and decoders.
//
// UdpRelay: A sends to `a_port()` as if it were B; the relay forwards from its own
// B-side socket to B, so B answers to the relay, which forwards to the last address A
// used. Faults are drawn from one std::mt19937 per direction, of a fixed seed; the one-way delay is
// measured on the project clock, so it holds under a ManualClock.
// TcpRelay: accepts on `port()`, dials the target and splices bytes both ways; while
// partitioned it stops reading (nothing closes), so both peers see silence and the bytes
// wait in the kernel until the partition ends.
//
// One thread per relay polls its sockets every millisecond.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "quil_base/base/clock.h"

namespace sim_link {

// The faults of one direction.
struct LinkFaults {
  double loss = 0;        // chance a datagram is dropped
  double duplicate = 0;   // chance a passing datagram is sent twice
  double reorder = 0;     // chance a passing datagram is held back and sent after the next
  std::chrono::milliseconds delay{0};  // one-way delay on the project clock
};

namespace detail {
inline int bound_socket(int type, uint16_t port = 0) {
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}
inline uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}
inline auto mono_now() { return quil_base::base::clock().mono_now(); }
}  // namespace detail

class UdpRelay {
 public:
  struct Stats {
    uint64_t received = 0, dropped = 0, duplicated = 0, reordered = 0, sent = 0;
  };
  // Relays to B on 127.0.0.1:`b_port`.
  explicit UdpRelay(uint16_t b_port, uint32_t seed = 12345) : b_(detail::loopback(b_port)) {
    // One generator per direction: the draws of one do not depend on the other's timing.
    dir_[0].rng.seed(seed);
    dir_[1].rng.seed(seed ^ 0x5bd1e995u);
    a_fd_ = detail::bound_socket(SOCK_DGRAM);
    b_fd_ = detail::bound_socket(SOCK_DGRAM);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(a_fd_);
    ::close(b_fd_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The port A sends to in place of B's.
  uint16_t a_port() const { return detail::port_of(a_fd_); }
  // The port B sees A's datagrams come from.
  uint16_t b_port() const { return detail::port_of(b_fd_); }

  void set_faults(LinkFaults a_to_b, LinkFaults b_to_a) {
    std::lock_guard l(mu_);
    dir_[0].faults = a_to_b;
    dir_[1].faults = b_to_a;
  }
  void set_faults(LinkFaults both) { set_faults(both, both); }
  // While on, every datagram both ways is dropped.
  void partition(bool on) { partitioned_ = on; }
  Stats stats(bool a_to_b) const {
    std::lock_guard l(mu_);
    return dir_[a_to_b ? 0 : 1].stats;
  }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> data;
  };
  struct Direction {
    LinkFaults faults;
    Stats stats;
    std::mt19937 rng;
    std::deque<Held> queue;            // in send order, each with its due time
    std::optional<std::vector<uint8_t>> held;  // held back until the next one passes
  };

  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{a_fd_, POLLIN, 0}, {b_fd_, POLLIN, 0}};
      ::poll(fds, 2, 1);
      for (int side = 0; side < 2; ++side) {
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          auto n = ::recvfrom(side == 0 ? a_fd_ : b_fd_, buf.data(), buf.size(), 0,
                              reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (side == 0) {
            std::lock_guard l(mu_);
            a_ = from;
            have_a_ = true;
          }
          take(side, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
        }
      }
      flush();
    }
  }
  static bool draw(std::mt19937& rng, double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  void take(int side, std::vector<uint8_t> data) {
    std::lock_guard l(mu_);
    auto& d = dir_[side];
    ++d.stats.received;
    if (partitioned_ || draw(d.rng, d.faults.loss)) {
      ++d.stats.dropped;
      return;
    }
    const auto due = detail::mono_now() + d.faults.delay;
    if (!d.held && draw(d.rng, d.faults.reorder)) {
      ++d.stats.reordered;
      d.held = std::move(data);
      return;
    }
    const bool dup = draw(d.rng, d.faults.duplicate);
    if (dup) {
      ++d.stats.duplicated;
      d.queue.push_back({due, data});
    }
    d.queue.push_back({due, std::move(data)});
    if (d.held) {
      d.queue.push_back({due, std::move(*d.held)});
      d.held.reset();
    }
  }
  void flush() {
    std::lock_guard l(mu_);
    const auto now = detail::mono_now();
    for (int side = 0; side < 2; ++side) {
      auto& d = dir_[side];
      while (!d.queue.empty() && d.queue.front().due <= now) {
        auto& h = d.queue.front();
        if (side == 0) {
          ::sendto(b_fd_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&b_), sizeof b_);
          ++d.stats.sent;
        } else if (have_a_) {
          ::sendto(a_fd_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&a_), sizeof a_);
          ++d.stats.sent;
        }
        d.queue.pop_front();
      }
    }
  }

  mutable std::mutex mu_;
  Direction dir_[2];  // 0: A to B, 1: B to A
  sockaddr_in b_;
  sockaddr_in a_{};
  bool have_a_ = false;
  int a_fd_ = -1, b_fd_ = -1;
  std::atomic<bool> partitioned_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TcpRelay {
 public:
  // Relays every accepted connection to 127.0.0.1:`target_port`.
  explicit TcpRelay(uint16_t target_port) : target_(detail::loopback(target_port)) {
    listen_fd_ = detail::bound_socket(SOCK_STREAM);
    ::listen(listen_fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpRelay() {
    stop_ = true;
    thread_.join();
    for (auto& p : pairs_) {
      ::close(p.fd[0]);
      ::close(p.fd[1]);
    }
    ::close(listen_fd_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return detail::port_of(listen_fd_); }
  void partition(bool on) { partitioned_ = on; }
  uint64_t accepted() const { return accepted_.load(); }
  uint64_t forwarded() const { return forwarded_.load(); }

 private:
  struct Pair {
    int fd[2];  // 0: accepted, 1: dialled
    std::vector<uint8_t> pending[2];  // read from fd[i], not yet written to the other
    bool closed = false;
  };
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      const bool open = !partitioned_;
      for (auto& p : pairs_)
        for (int i = 0; i < 2; ++i) {
          short ev = 0;
          if (open && !p.closed && p.pending[i].empty()) ev |= POLLIN;
          if (!p.pending[1 - i].empty()) ev |= POLLOUT;
          fds.push_back({p.fd[i], ev, 0});
        }
      ::poll(fds.data(), fds.size(), 1);
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
          int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (::connect(d, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
            ::fcntl(d, F_SETFL, ::fcntl(d, F_GETFL) | O_NONBLOCK);
            pairs_.push_back(Pair{{c, d}, {}, false});
            ++accepted_;
          } else {
            ::close(c);
            ::close(d);
          }
        }
      }
      for (auto& p : pairs_) {
        for (int i = 0; i < 2 && open && !p.closed; ++i) {
          if (!p.pending[i].empty()) continue;
          auto n = ::recv(p.fd[i], buf.data(), buf.size(), 0);
          if (n == 0) {
            // One side closed: pass the close on.
            p.closed = true;
            ::shutdown(p.fd[1 - i], SHUT_RDWR);
            ::shutdown(p.fd[i], SHUT_RDWR);
          } else if (n > 0) {
            p.pending[i].assign(buf.begin(), buf.begin() + n);
          }
        }
        for (int i = 0; i < 2; ++i) {
          auto& q = p.pending[i];
          if (q.empty()) continue;
          auto n = ::send(p.fd[1 - i], q.data(), q.size(), MSG_NOSIGNAL);
          if (n > 0) {
            forwarded_ += uint64_t(n);
            q.erase(q.begin(), q.begin() + n);
          }
        }
      }
    }
  }

  sockaddr_in target_;
  int listen_fd_ = -1;
  std::vector<Pair> pairs_;
  std::atomic<bool> partitioned_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace sim_link
