#include "quil_zav/stream/package/flush_gather.h"

#include <algorithm>
#include <span>
#include <utility>

#include "quil_zav/cc/cc.h"
#include "quil_zav/stream/package/stream.h"

namespace quil_zav::stream::package {

namespace flush_gather {
namespace {
// The heap's order: the earliest instant on top.
bool later(const auto& a, const auto& b) { return a.due > b.due; }
}  // namespace
}  // namespace flush_gather

FlushGather::FlushGather(RunAfter run_after) : run_after_(std::move(run_after)) {}

size_t FlushGather::waiting() const {
  std::lock_guard l(mu_);
  return heap_.size();
}

std::optional<uint64_t> FlushGather::arm_locked() {
  if (heap_.empty()) return std::nullopt;
  const uint64_t next = heap_.front().due;
  if (armed_ && *armed_ <= next) return std::nullopt;
  armed_ = next;
  return next;
}

void FlushGather::arm(uint64_t at, uint64_t now) {
  std::weak_ptr<FlushGather> weak = weak_from_this();
  run_after_(std::chrono::microseconds{static_cast<int64_t>(at > now ? at - now : 0)}, [weak] {
    if (auto g = weak.lock()) g->run(cc::mono_now_us());
  });
}

void FlushGather::schedule(uint64_t due, uint64_t now, std::weak_ptr<PackageStream> stream) {
  std::optional<uint64_t> at;
  {
    std::lock_guard l(mu_);
    heap_.push_back({due, std::move(stream)});
    std::push_heap(heap_.begin(), heap_.end(), flush_gather::later<Entry, Entry>);
    at = arm_locked();
  }
  if (at) arm(*at, now);
}

void FlushGather::run(uint64_t now) {
  std::lock_guard r(run_mu_);
  {
    std::lock_guard l(mu_);
    // This run is the armed one, or comes after it: the next instant is armed below.
    if (armed_ && *armed_ <= now) armed_.reset();
    while (!heap_.empty() && heap_.front().due <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), flush_gather::later<Entry, Entry>);
      if (auto s = heap_.back().stream.lock()) {
        taken_.emplace_back();
        taken_.back().stream = std::move(s);
      }
      heap_.pop_back();
    }
  }
  // A stream asked for more than one instant now due is taken once: the first take has
  // all its due packages, and holds its send lock.
  std::sort(taken_.begin(), taken_.end(), [](const Taken& a, const Taken& b) { return a.stream < b.stream; });
  taken_.erase(std::unique(taken_.begin(), taken_.end(),
                           [](const Taken& a, const Taken& b) { return a.stream == b.stream; }),
               taken_.end());
  for (auto& t : taken_) t.path = t.stream->tunnel_->path();
  // The packages of one path lie side by side, for one send.
  std::stable_sort(taken_.begin(), taken_.end(), [](const Taken& a, const Taken& b) { return a.path < b.path; });
  for (auto& t : taken_) {
    t.first = packages_.size();
    t.sending = t.stream->take_due(now, packages_, departed_);
    t.count = packages_.size() - t.first;
  }
  sent_.assign(packages_.size(), 0);
  for (size_t i = 0; i < taken_.size();) {
    size_t end = i + 1;
    while (end < taken_.size() && taken_[end].path == taken_[i].path) ++end;
    const size_t first = taken_[i].first;
    const size_t count = taken_[end - 1].first + taken_[end - 1].count - first;
    std::optional<quil_base::Error> failure;
    if (count > 0)
      failure = taken_[i].stream->tunnel_->send_packages_owned(std::span(packages_).subspan(first, count),
                                                               std::span(sent_).subspan(first, count));
    for (size_t k = i; k < end; ++k) {
      Taken& t = taken_[k];
      if (t.sending.owns_lock()) t.sending.unlock();
      if (t.count == 0) continue;
      t.stream->account_sent(std::span(sent_).subspan(t.first, t.count), failure);
      // The blocks count as on air from when they left, not from when the pacer took them.
      t.stream->writer_->on_departed(std::span(departed_).subspan(t.first, t.count), now);
    }
    i = end;
  }
  taken_.clear();
  packages_.clear();
  departed_.clear();
  std::optional<uint64_t> at;
  {
    std::lock_guard l(mu_);
    at = arm_locked();
  }
  if (at) arm(*at, now);
}

}  // namespace quil_zav::stream::package
