#include "sim_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

namespace sim_link {

LinkStats& LinkStats::operator+=(const LinkStats& o) {
  received += o.received, dropped += o.dropped, duplicated += o.duplicated, reordered += o.reordered;
  sent += o.sent, queue_dropped += o.queue_dropped, sent_bytes += o.sent_bytes;
  return *this;
}

LinkModel::LinkModel(uint32_t seed, LinkFaults faults) : faults_(faults), rng_(seed) {}

void LinkModel::offer(LinkDatagram d, TimePoint now, bool drop) {
  release_overdue(now);
  count(d.flow, [](LinkStats& s) { ++s.received; });
  if (drop || draw(faults_.loss)) {
    count(d.flow, [](LinkStats& s) { ++s.dropped; });
    return;
  }
  if (!held_ && draw(faults_.reorder)) {
    count(d.flow, [](LinkStats& s) { ++s.reordered; });
    held_ = std::move(d);
    held_since_ = now;
    return;
  }
  if (draw(faults_.duplicate)) {
    count(d.flow, [](LinkStats& s) { ++s.duplicated; });
    enqueue(d, now);
  }
  enqueue(std::move(d), now);
  if (held_) {
    enqueue(std::move(*held_), now);
    held_.reset();
  }
}

std::optional<TimePoint> LinkModel::next_due() const {
  std::optional<TimePoint> t;
  if (!queue_.empty()) t = queue_.front().due;
  if (held_ && faults_.reorder_hold.count() > 0) {
    const auto h = held_since_ + faults_.reorder_hold;
    if (!t || h < *t) t = h;
  }
  return t;
}

std::vector<LinkDatagram> LinkModel::take_due(TimePoint now) {
  release_overdue(now);
  std::vector<LinkDatagram> out;
  while (!queue_.empty() && queue_.front().due <= now) {
    auto& d = queue_.front().d;
    count(d.flow, [&](LinkStats& s) { ++s.sent, s.sent_bytes += d.data.size(); });
    out.push_back(std::move(d));
    queue_.pop_front();
  }
  return out;
}

size_t LinkModel::due_count(TimePoint now) const {
  size_t n = 0;
  for (const auto& q : queue_) n += q.due <= now;
  return n;
}

std::chrono::nanoseconds LinkModel::queue_delay(TimePoint now) const {
  return free_at_ > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(free_at_ - now)
                        : std::chrono::nanoseconds(0);
}

size_t LinkModel::queued_bytes(TimePoint now) const {
  size_t n = queued_bytes_;
  for (const auto& [done, size] : serialising_)
    if (done <= now) n -= size;
  return n;
}

LinkStats LinkModel::flow_stats(uint32_t flow) const {
  auto it = flows_.find(flow);
  return it == flows_.end() ? LinkStats{} : it->second;
}

bool LinkModel::draw(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

void LinkModel::release_overdue(TimePoint now) {
  if (!held_ || faults_.reorder_hold.count() <= 0) return;
  const auto at = held_since_ + faults_.reorder_hold;
  if (at > now) return;
  enqueue(std::move(*held_), at);
  held_.reset();
}

void LinkModel::enqueue(LinkDatagram d, TimePoint now) {
  TimePoint done = now;
  if (faults_.rate > 0) {
    while (!serialising_.empty() && serialising_.front().first <= now) {
      queued_bytes_ -= serialising_.front().second;
      serialising_.pop_front();
    }
    if (faults_.queue_limit > 0 && queued_bytes_ + d.data.size() > faults_.queue_limit) {
      count(d.flow, [](LinkStats& s) { ++s.queue_dropped; });
      return;
    }
    const auto start = std::max(now, free_at_);
    done = start + std::chrono::nanoseconds(uint64_t(d.data.size()) * 1'000'000'000ull / faults_.rate);
    free_at_ = done;
    serialising_.emplace_back(done, d.data.size());
    queued_bytes_ += d.data.size();
  }
  const auto due = done + faults_.delay;
  // Dues only go down when the delay was lowered; keep the queue in due order.
  auto at = queue_.end();
  while (at != queue_.begin() && std::prev(at)->due > due) --at;
  queue_.insert(at, Queued{due, std::move(d)});
}

}  // namespace sim_link

namespace sim_link::detail {

const sockaddr* Addr::sa() const { return reinterpret_cast<const sockaddr*>(&ss); }

Addr loopback(Family f, uint16_t port) {
  Addr a;
  if (f == Family::V4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

int family_of(Family f) { return f == Family::V4 ? AF_INET : AF_INET6; }

int bound_socket(int type, Family f, uint16_t port) {
  int fd = ::socket(family_of(f), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // Listeners only: two UDP sockets that both allow the reuse may be given one port by
  // the kernel's choice of a free one, and then two relays announced one endpoint.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (f == Family::V6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const auto a = loopback(f, port);
  ::bind(fd, a.sa(), a.len);
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace sim_link::detail

namespace sim_link {

UdpRelay::UdpRelay(uint16_t b_port, uint32_t seed, Family family)
    // One generator per direction: the draws of one do not depend on the other's timing.
    : dir_{LinkModel(seed), LinkModel(seed ^ 0x5bd1e995u)}, b_(detail::loopback(family, b_port)) {
  a_fd_ = detail::bound_socket(SOCK_DGRAM, family);
  b_fd_ = detail::bound_socket(SOCK_DGRAM, family);
  thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
  stop_ = true;
  thread_.join();
  ::close(a_fd_);
  ::close(b_fd_);
}

void UdpRelay::set_faults(LinkFaults a_to_b, LinkFaults b_to_a) {
  std::lock_guard l(mu_);
  dir_[0].set_faults(a_to_b);
  dir_[1].set_faults(b_to_a);
}

UdpRelay::Stats UdpRelay::stats(bool a_to_b) const {
  std::lock_guard l(mu_);
  return dir_[a_to_b ? 0 : 1].stats();
}

size_t UdpRelay::due_unsent() const {
  std::lock_guard l(mu_);
  const auto now = detail::mono_now();
  return dir_[0].due_count(now) + dir_[1].due_count(now);
}

size_t UdpRelay::in_flight() const {
  std::lock_guard l(mu_);
  return dir_[0].in_flight() + dir_[1].in_flight();
}

bool UdpRelay::idle() const {
  std::lock_guard l(mu_);
  int a = 0, b = 0;
  return ::ioctl(a_fd_, FIONREAD, &a) == 0 && ::ioctl(b_fd_, FIONREAD, &b) == 0 && a == 0 && b == 0;
}

size_t UdpRelay::queued() const {
  std::lock_guard l(mu_);
  return dir_[0].queued() + dir_[1].queued();
}

void UdpRelay::run() {
  std::vector<uint8_t> buf(65536);
  zav_test::PollingThread polling;
  while (!stop_) {
    pollfd fds[2] = {{a_fd_, POLLIN, 0}, {b_fd_, POLLIN, 0}};
    ::poll(fds, 2, 1);
    for (int side = 0; side < 2; ++side) {
      for (;;) {
        // Taken and offered under one lock: `idle` never sees a datagram in neither place.
        std::lock_guard l(mu_);
        detail::Addr from;
        from.len = sizeof from.ss;
        auto n = ::recvfrom(side == 0 ? a_fd_ : b_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.ss),
                            &from.len);
        if (n < 0) break;
        if (side == 0) {
          a_ = from;
          have_a_ = true;
        }
        dir_[side].offer(LinkDatagram{std::vector<uint8_t>(buf.begin(), buf.begin() + n)}, detail::mono_now(),
                         partitioned_);
      }
    }
    flush();
    // Held: nothing unread, and nothing due that is not sent (what waits for the clock
    // or for the next datagram stays).
    polling.pass(idle() && due_unsent() == 0);
  }
}

void UdpRelay::flush() {
  std::lock_guard l(mu_);
  const auto now = detail::mono_now();
  for (const auto& d : dir_[0].take_due(now)) ::sendto(b_fd_, d.data.data(), d.data.size(), 0, b_.sa(), b_.len);
  for (const auto& d : dir_[1].take_due(now))
    if (have_a_) ::sendto(a_fd_, d.data.data(), d.data.size(), 0, a_.sa(), a_.len);
}

TcpRelay::TcpRelay(uint16_t target_port, Family family)
    : family_(family), target_(detail::loopback(family, target_port)) {
  listen_fd_ = detail::bound_socket(SOCK_STREAM, family);
  ::listen(listen_fd_, 16);
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  thread_.join();
  for (auto& p : pairs_) {
    ::close(p.fd[0]);
    ::close(p.fd[1]);
  }
  ::close(listen_fd_);
}

void TcpRelay::run() {
  std::vector<uint8_t> buf(65536);
  zav_test::PollingThread polling;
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
        int d = ::socket(detail::family_of(family_), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(d, target_.sa(), target_.len) == 0) {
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
    polling.pass(holds_nothing());
  }
}

bool TcpRelay::holds_nothing() const {
  int n = 0;
  pollfd l{listen_fd_, POLLIN, 0};
  if (::poll(&l, 1, 0) > 0) return false;
  for (const auto& p : pairs_) {
    if (!p.pending[0].empty() || !p.pending[1].empty()) return false;
    if (partitioned_ || p.closed) continue;
    for (int fd : p.fd)
      if (::ioctl(fd, FIONREAD, &n) == 0 && n > 0) return false;
  }
  return true;
}

}  // namespace sim_link

namespace sim_link::detail {

std::chrono::system_clock::time_point EndClock::wall_now() const { return shifted(base_.wall_now(), tls_end); }

std::chrono::steady_clock::time_point EndClock::mono_now() const { return base_.mono_now(); }

const quil_base::base::ManualClock* EndClock::manual() const { return base_.manual(); }

std::chrono::system_clock::time_point EndClock::shifted(std::chrono::system_clock::time_point w, int end) const {
  if (end < 0 || end >= kMaxEnds) return w;
  return w + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 std::chrono::nanoseconds(offset_ns[end].load()));
}

}  // namespace sim_link::detail

namespace sim_link {

EndClocks::EndClocks(std::chrono::milliseconds a, std::chrono::milliseconds b)
    : clock_(std::make_shared<detail::EndClock>(quil_base::base::clock())) {
  set_offset(End::A, a);
  set_offset(End::B, b);
  previous_ = quil_base::base::set_clock(clock_);
}

EndClocks::~EndClocks() {
  // Restores the wrapped clock unless another one was installed over this one.
  if (&quil_base::base::clock() == clock_.get()) quil_base::base::set_clock(previous_);
}

void EndClocks::set_offset(End e, std::chrono::milliseconds d) {
  if (int(e) < 0 || int(e) >= kMaxEnds) return;
  clock_->offset_ns[int(e)] = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::chrono::system_clock::time_point EndClocks::wall_now(End e) const {
  return clock_->shifted(clock_->base().wall_now(), int(e));
}

EndClocks::Scope::Scope(End e) : previous_(detail::tls_end) { detail::tls_end = int(e); }

std::vector<uint8_t> payload(uint32_t i, size_t size) {
  std::vector<uint8_t> b(std::max<size_t>(size, 4));
  std::memcpy(b.data(), &i, 4);
  uint32_t x = 0x9e3779b9u ^ (i * 2654435761u);
  for (size_t k = 4; k < b.size(); ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[k] = uint8_t(x);
  }
  return b;
}

uint32_t index_of(const std::vector<uint8_t>& b) {
  uint32_t i = 0;
  if (b.size() >= 4) std::memcpy(&i, b.data(), 4);
  return i;
}

}  // namespace sim_link
