#pragma once
// What the two sides of a package stream (the reader and the writer) and the stream
// that joins them share: the segment size, the outgoing package list, the stream as the
// sides see it, and the tunnel seam every package leaves through.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/config.h"

namespace quil_zav::stream::package {

// Payload of a full block, and the size of the writer's nagle buffer.
inline constexpr uint64_t kMss = 1292;
// Marks a package that carries stream payload (set on every block the writer sends).
inline constexpr uint16_t kPayloadFlag = 0x0080;

// Packages an operation produced; the stream sends them after the side's lock is gone.
using Packages = std::vector<protocol::SessionData>;

// The stream as its reader and writer see it: its text (the first piece of every log
// line), its configuration, and a way to run something later (the read time-out). In
// production `run_after` spawns a task on the stack's executor that sleeps on the
// project clock; a simulator queues the call in its virtual time.
class PackageStreamCtx {
 public:
  virtual ~PackageStreamCtx() = default;
  virtual const std::string& name() const = 0;
  virtual const StreamConfig& config() const = 0;
  virtual void run_after(std::chrono::microseconds delay, std::function<void()> fn) const = 0;
  // Asks for the reader's delayed acknowledgement in `delay` (the stream then calls
  // `PackageReader::on_delayed_ack` and sends what it queues). Without a way to run it,
  // the pending ack waits for the tick.
  virtual void arm_delayed_ack(std::chrono::microseconds /*delay*/) const {}
  // The package being handled came in a receive batch that is still being handled: the
  // stream then calls `PackageReader::on_batch_end` once the batch ends (and sends what
  // it queues), so an acknowledgement or a wake-up may wait for it. False: act at once.
  virtual bool defer_to_batch_end() const { return false; }
};

// Where a package stream's packages go: a UDP tunnel in production, a simulated end in
// tests. `send_package` returns the bytes that went on the wire.
class PackageTunnel {
 public:
  virtual ~PackageTunnel() = default;
  virtual quil_base::Result<uint64_t> send_package(const protocol::SessionData& pkg) = 0;
  // The same with a package the caller gives up: a tunnel that keeps packages takes its
  // payload instead of copying it.
  virtual quil_base::Result<uint64_t> send_package_owned(protocol::SessionData&& pkg) { return send_package(pkg); }
  // Several packages in order, each as send_package_owned sends it, in as few system
  // calls as the tunnel can. `sent` (as long as `packages`) gets each one's bytes on the
  // wire, 0 for one that did not go (the others are still tried); returns the first
  // failure. The packages may be moved from.
  virtual std::optional<quil_base::Error> send_packages_owned(std::span<protocol::SessionData> packages,
                                                              std::span<uint64_t> sent) {
    std::optional<quil_base::Error> first;
    for (size_t i = 0; i < packages.size(); ++i) {
      auto r = send_package_owned(std::move(packages[i]));
      sent[i] = r ? *r : 0;
      if (!r && !first) first = std::move(r.error());
    }
    return first;
  }
  virtual quil_base::base::Endpoint local_endpoint() const = 0;
  virtual quil_base::base::Endpoint remote_endpoint() const = 0;
  // The tunnel is gone for good: nothing it is given will leave any more.
  virtual bool dead() const { return false; }
  // Tunnels of the same path answer the same: packages of several streams bound for it
  // may leave in one `send_packages_owned` of any of them.
  virtual const void* path() const { return this; }
};

}  // namespace quil_zav::stream::package
