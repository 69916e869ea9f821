#include "quil_zav/stack/config.h"

#include <string>
#include <string_view>

#include "quil_zav/utils/ndn/mem_store.h"

namespace quil_zav::stack {

namespace stack_config {
namespace {

Result<void> bad(std::string_view field, std::string_view why) {
  return quil_base::err(quil_base::ErrorCode::InvalidParam, std::string(field) + " " + std::string(why));
}

}  // namespace
}  // namespace stack_config

bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) {
      value = value * 10 + unsigned(text[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    // One to three digits, no leading zero, at most 255.
    if (len == 0 || len > 3 || value > 255 || (len > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool is_loopback_ipv4(std::string_view text) { return is_dotted_ipv4(text) && text.starts_with("127."); }

Result<void> StackConfig::validate() const {
  if (auto r = datagram.validate(); !r) return r;
  if (statistic_interval.count() <= 0) return stack_config::bad("statistic_interval", "must be above 0");
  if (auto r = sn_ping.validate(); !r) return r;
  if (auto r = sn_call.validate(); !r) return r;
  if (auto r = tunnel.validate(); !r) return r;
  if (auto r = stream.validate(); !r) return r;
  if (debug) {
    if (!is_dotted_ipv4(debug->host)) return stack_config::bad("debug.host", "must be an IPv4 address in dotted form");
    // The console runs commands for whoever connects: it listens on loopback only.
    if (!is_loopback_ipv4(debug->host)) return stack_config::bad("debug.host", "must be a loopback address (127.0.0.0/8)");
    if (!debug->chunk_store) return stack_config::bad("debug.chunk_store", "must be present");
  }
  // Narrower, the window would refuse a peer whose mix hashes the key store still takes.
  if (interface.exchange_window < history::kAcceptedClockOffset)
    return stack_config::bad("interface.exchange_window", "must be at least the key store's accepted clock offset (960 s)");
  if (interface.exchange_record_cap == 0) return stack_config::bad("interface.exchange_record_cap", "must be above 0");
  if (device_cache.expire.count() <= 0) return stack_config::bad("device_cache.expire", "must be above 0");
  if (device_cache.capacity == 0) return stack_config::bad("device_cache.capacity", "must be above 0");
  if (keystore.active_time.count() <= 0) return stack_config::bad("keystore.active_time", "must be above 0");
  if (keystore.capacity == 0) return stack_config::bad("keystore.capacity", "must be above 0");
  if (auto r = ndn.validate(); !r) return r;
  return {};
}

}  // namespace quil_zav::stack
