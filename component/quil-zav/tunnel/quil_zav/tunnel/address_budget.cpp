/*
 * Holds a byte credit for each unproven address and one token bucket for all of them, and lets a
 * send out only when both cover it. Arriving bytes raise a credit through received; spend checks
 * and charges both under one lock, and send_box encodes first so that the charge is the datagram's
 * real length. The credit map and the recency list change together, because each map entry keeps
 * the iterator of its own list node.
 */
#include "quil_zav/tunnel/address_budget.h"

#include <algorithm>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/tunnel/config.h"

namespace quil_zav::tunnel {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::address_budget";

namespace address_budget {

// Where a box is encoded before its length is judged (one per thread, as the
// interfaces' own send buffers).
std::span<uint8_t> encode_buffer() {
  thread_local std::vector<uint8_t> buf(interface::kBoxBufferSize);
  return buf;
}
}  // namespace address_budget

AddressBudget::Config AddressBudget::of(const TunnelConfig& config) {
  return Config{config.unproven_send_burst, config.unproven_send_rate, size_t(config.unproven_addresses)};
}

AddressBudget::AddressBudget(Config config, std::shared_ptr<types::LogLimiter> log_limit)
    : config_(config), log_limit_(log_limit ? std::move(log_limit) : std::make_shared<types::LogLimiter>()),
      tokens_(double(config.burst)), filled_(quil_base::async::mono_now()) {}

// Needs mu_ held. Tokens grow with the elapsed time and stop at the burst: at 2048 bytes a second
// and a burst of 8192, an empty bucket holds 1024 after half a second and is full after four.
void AddressBudget::refill(quil_base::async::MonoTime now) {
  if (now <= filled_) return;
  const double secs = std::chrono::duration<double>(now - filled_).count();
  tokens_ = std::min(double(config_.burst), tokens_ + secs * double(config_.rate));
  filled_ = now;
}

void AddressBudget::received(const Endpoint& from, size_t bytes) {
  // With a limit of 0 the eviction loop below would go on past an empty map and read the front of
  // an empty list.
  if (config_.addresses == 0) return;
  std::lock_guard l(mu_);
  auto it = credits_.find(from);
  if (it == credits_.end()) {
    while (credits_.size() >= config_.addresses) {
      credits_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(from);
    it = credits_.emplace(from, Credit{0, std::prev(order_.end())}).first;
  } else {
    // Moves the node to the back without invalidating the iterator kept in the credit.
    order_.splice(order_.end(), order_, it->second.order);
  }
  // Capped where no send could need more: what one address has in hand stays bounded.
  it->second.bytes = std::min<uint64_t>(it->second.bytes + bytes, config_.burst);
}

bool AddressBudget::spend(const Endpoint& to, size_t bytes, std::string_view what) {
  std::string_view refused;
  // The address's own credit runs short in plain use (a ping answered takes what the
  // ping brought); the node's rate only under a flood.
  auto level = quil_base::log::Level::Debug;
  {
    std::lock_guard l(mu_);
    refill(quil_base::async::mono_now());
    auto it = credits_.find(to);
    // An address without an entry counts as having no credit. Both limits are checked before
    // either is charged, so a refusal costs nothing.
    if (it == credits_.end() || it->second.bytes < bytes) {
      refused = "more than it sent";
    } else if (tokens_ < double(bytes)) {
      refused = "over the rate of sends to unproven addresses";
      level = quil_base::log::Level::Info;
    } else {
      it->second.bytes -= bytes;
      tokens_ -= double(bytes);
      return true;
    }
  }
  QLOG_LIMITED(*log_limit_, level, refused, to.addr().ip().to_string(), "refuse {} of {} bytes to unproven {}: {}",
               what, bytes, to, refused);
  return false;
}

void AddressBudget::forget(const Endpoint& at) {
  std::lock_guard l(mu_);
  auto it = credits_.find(at);
  if (it == credits_.end()) return;
  order_.erase(it->second.order);
  credits_.erase(it);
}

bool AddressBudget::send_box(interface::UdpInterface& iface, const protocol::PackageBox& box, const Endpoint& to,
                             std::string_view what) {
  auto buf = address_budget::encode_buffer();
  auto rest = interface::encode_udp_box(box, buf);
  if (!rest) return false;
  const auto datagram = buf.first(buf.size() - rest->size());
  // The charge comes before the send and is not given back when send_to fails.
  if (!spend(to, datagram.size(), what)) return false;
  return iface.send_to(datagram, to).has_value();
}

size_t AddressBudget::size_of(const protocol::PackageBox& box) {
  if (box.wire_size() != 0) return box.wire_size();
  auto buf = address_budget::encode_buffer();
  auto rest = interface::encode_udp_box(box, buf);
  // A box that cannot be encoded counts as 0 bytes and so earns no credit.
  return rest ? buf.size() - rest->size() : 0;
}

uint64_t AddressBudget::credit(const Endpoint& of) const {
  std::lock_guard l(mu_);
  auto it = credits_.find(of);
  return it == credits_.end() ? 0 : it->second.bytes;
}

size_t AddressBudget::address_count() const {
  std::lock_guard l(mu_);
  return credits_.size();
}

}  // namespace quil_zav::tunnel
