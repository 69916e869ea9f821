#pragma once
// `FlushGather`: one timer for the pacers of many package streams. A stream's pacer
// holds packages back until their instants. A timer of each stream's own for them makes,
// with many streams on one tunnel, as many wake-ups as bursts, each a system call of a
// few packages encrypted a few at a time: 128 streams at a share of one path each sent
// bursts of ten packages, four times the calls of one stream moving the same bytes.
// The gather keeps the instants the streams ask for and, when the earliest comes, takes
// the due packages of every stream due by then and sends those of one path together:
// one call, the bodies encrypted side by side. Nothing leaves before its instant, and a
// stream's packages keep their order (each stream's send lock is held from the moment
// its packages are taken until they have left, as its own flush holds it).
//
// A gather belongs to a stack (its stream manager), shared by the stack's streams; a
// detached stream may be given one too (tests).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/package/write.h"

namespace quil_zav::stream::package {

class PackageStream;

class FlushGather : public std::enable_shared_from_this<FlushGather> {
 public:
  // Runs a call after a delay, never inline (the gather is asked while a stream holds
  // its locks): the stack's executor in production.
  using RunAfter = std::function<void(std::chrono::microseconds, std::function<void()>)>;
  explicit FlushGather(RunAfter run_after);
  FlushGather(const FlushGather&) = delete;
  FlushGather& operator=(const FlushGather&) = delete;

  // Any thread: `stream` holds packages due from `due` on (local monotonic
  // microseconds); `now` is the caller's time. A run is armed when none is for an
  // instant at or before `due`.
  void schedule(uint64_t due, uint64_t now, std::weak_ptr<PackageStream> stream);
  // Sends the packages due at `now` of every stream asked for by then, and arms a run for
  // the next instant asked. Runs one at a time.
  void run(uint64_t now);
  // Instants asked for and not yet run (tests).
  size_t waiting() const;

 private:
  struct Entry {
    uint64_t due;
    std::weak_ptr<PackageStream> stream;
  };
  // A stream's share of one run.
  struct Taken {
    std::shared_ptr<PackageStream> stream;
    const void* path = nullptr;
    // Its packages in `packages_`, and their departures at the same places in
    // `departed_`.
    size_t first = 0;
    size_t count = 0;
    std::unique_lock<std::mutex> sending;
  };

  // With `mu_` held: arms a run for the earliest instant asked unless one is armed for
  // it or earlier; the delay to arm it with, or none.
  std::optional<uint64_t> arm_locked();
  void arm(uint64_t at, uint64_t now);

  const RunAfter run_after_;
  mutable std::mutex mu_;
  std::vector<Entry> heap_;  // a min-heap by `due`
  // The earliest instant a run is armed for and has not yet run.
  std::optional<uint64_t> armed_;
  // Held by a run; what follows is its scratch, kept from run to run.
  std::mutex run_mu_;
  std::vector<Taken> taken_;
  std::vector<protocol::SessionData> packages_;
  std::vector<PackageWriter::Departure> departed_;
  std::vector<uint64_t> sent_;
};

}  // namespace quil_zav::stream::package
