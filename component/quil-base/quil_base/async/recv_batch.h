#pragma once
// `RecvBatch`: the datagrams one receive call of a UDP interface returned, handled one
// after the other on the thread that received them: by default a thread of the stack's
// executor, in a receive pass (`InterfaceConfig::udp_receive_thread` off), otherwise the
// interface's own receive thread. Work a package calls for that may wait until the
// whole batch is handled (an acknowledgement, waking a reader) is queued on the batch and
// runs when it ends, so a burst of datagrams costs one such action instead of one per
// datagram. Without an open batch (another thread, a simulator, a test) callers act at
// once. The datagrams of a batch arrived together: per-datagram work that needs the time
// reads it once per batch (`mono_now`, `wall_now`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "quil_base/base/clock.h"

namespace quil_base::async {

class RecvBatch {
 public:
  // Opens a batch on this thread; a batch opened inside another one joins it.
  RecvBatch() : outer_(state().open) {
    State& s = state();
    if (!outer_) {
      s.mono.reset();
      s.wall.reset();
      s.serial = ++s.opened;
    }
    s.open = true;
  }
  // Closes the batch (unless it joined an outer one) and runs the work queued on it, in
  // order; work queued while it runs finds no batch and acts at once.
  ~RecvBatch() {
    if (outer_) return;
    State& s = state();
    s.open = false;
    while (!s.work.empty()) {
      std::vector<std::function<void()>> work = std::move(s.work);
      s.work.clear();
      for (auto& fn : work) fn();
    }
  }
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // A batch is open on this thread.
  static bool open() { return state().open; }
  // The open batch's number, different for each batch this thread opens (not 0); 0 when
  // none is open. What a batch may keep for its datagrams is keyed by it.
  static uint64_t serial() {
    const State& s = state();
    return s.open ? s.serial : 0;
  }
  // The project clock's times, read at the first call within the open batch and kept for
  // the rest of it; read anew outside a batch.
  static std::chrono::steady_clock::time_point mono_now() {
    State& s = state();
    if (!s.open) return quil_base::base::clock().mono_now();
    if (!s.mono) s.mono = quil_base::base::clock().mono_now();
    return *s.mono;
  }
  static std::chrono::system_clock::time_point wall_now() {
    State& s = state();
    if (!s.open) return quil_base::base::clock().wall_now();
    if (!s.wall) s.wall = quil_base::base::clock().wall_now();
    return *s.wall;
  }
  // Queues `fn` to run when the open batch ends; false (and `fn` not taken) when no batch
  // is open on this thread.
  static bool defer(std::function<void()> fn) {
    State& s = state();
    if (!s.open) return false;
    s.work.push_back(std::move(fn));
    return true;
  }

 private:
  struct State {
    bool open = false;
    uint64_t serial = 0;
    uint64_t opened = 0;
    std::vector<std::function<void()>> work;
    std::optional<std::chrono::steady_clock::time_point> mono;
    std::optional<std::chrono::system_clock::time_point> wall;
  };
  static State& state() {
    thread_local State s;
    return s;
  }
  bool outer_;
};

}  // namespace quil_base::async
