#pragma once
// What the parts of the tunnel container share (container.cpp: creation, state, the
// tunnels' reports and the timers; container_send.cpp: sending, building and the
// stream route; container_incoming.cpp: what comes from the remote): small helpers and
// the result of installing a builder. Only those files include it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/overloaded.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"

namespace quil_zav::tunnel {
namespace container_parts {

// State changes are stamped by the monotonic clock: `last_update` is compared with
// the moments a stream took (`mark_dead`), locally only.
inline uint64_t now_mono() { return quil_base::async::mono_now_us(); }

inline Result<void> no_layer(std::string_view what) {
  return quil_base::err(quil_base::ErrorCode::NotSupport, "no " + std::string(what) + " in this stack");
}

inline void reset_all(const std::vector<DynamicTunnel>& tunnels) {
  for (const auto& t : tunnels) t->reset();
}

inline std::vector<DynamicTunnel> take_table(TunnelTable& table) {
  std::vector<DynamicTunnel> out;
  out.reserve(table.size());
  for (auto& [pair, t] : table) out.push_back(std::move(t));
  table.clear();
  return out;
}
}  // namespace container_parts

struct TunnelContainer::Install {
  std::vector<DynamicTunnel> reset{};
  // The connect builder that stays in charge and takes the SN call.
  std::optional<BuilderSlot> stayed{};
  bool installed = false;
};

}  // namespace quil_zav::tunnel
