#pragma once
// A loss-based competitor for the virtual-time network (sim_net.h): a Reno-like AIMD
// flow that fills whatever FIFO its path has, for tests that show a delay-based
// controller giving way to it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quil_zav/cc/cc.h"
#include "sim_net.h"

namespace sim_aimd {

using sim_link::LinkDatagram;
using sim_net::Nanos;
using sim_net::Net;

// The sender always has data: numbered segments, at most cwnd (in segments)
// unacknowledged. Slow start adds one segment per ack up to ssthresh, then one segment
// per window. A segment still unacknowledged when one three numbers later is acked is
// lost: the window halves, once per round (until a segment sent after the loss is
// acked). Nothing is resent (the flow only has to fill the queue); a silence of 1 s (or
// 4 smoothed RTTs when longer) restarts at one segment. The receiver acks every segment.
constexpr uint32_t kAimdPayload = 1292;
constexpr uint32_t kAimdSegment = kAimdPayload + 48;  // about a package box's overhead
constexpr uint32_t kAimdAckSize = 48;

struct AimdWire {
  enum Kind : uint8_t { Data = 1, Ack = 2 };
  static std::vector<uint8_t> encode(Kind kind, uint64_t seq, uint32_t size) {
    std::vector<uint8_t> b(size, 0);
    b[0] = kind;
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(seq >> (8 * i));
    return b;
  }
  static std::optional<std::pair<Kind, uint64_t>> decode(std::span<const uint8_t> b) {
    if (b.size() < 9 || (b[0] != Data && b[0] != Ack)) return std::nullopt;
    uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq |= uint64_t{b[1 + i]} << (8 * i);
    return std::pair{static_cast<Kind>(b[0]), seq};
  }
};

class AimdSender {
 public:
  using Send = std::function<void(std::vector<uint8_t>)>;
  explicit AimdSender(Send send) : send_(std::move(send)) {}

  void start(uint64_t now) {
    running_ = true;
    last_progress_ = now;
    pump(now);
  }
  // No new segments; acks of those on the way are still taken.
  void stop() { running_ = false; }
  bool running() const { return running_; }

  void on_ack(uint64_t now, uint64_t seq) {
    auto it = outstanding_.find(seq);
    if (it == outstanding_.end()) return;  // counted lost already
    const uint64_t rtt = now - it->second;
    srtt_ = srtt_ == 0 ? rtt : (7 * srtt_ + rtt) / 8;
    outstanding_.erase(it);
    last_progress_ = now;
    if (seq >= recovery_end_) cwnd_ += cwnd_ < ssthresh_ ? 1.0 : 1.0 / cwnd_;
    bool lost = false;
    while (!outstanding_.empty() && outstanding_.begin()->first + 3 <= seq) {
      outstanding_.erase(outstanding_.begin());
      lost = true;
    }
    if (lost && seq >= recovery_end_) {
      ssthresh_ = std::max(cwnd_ / 2, 2.0);
      cwnd_ = ssthresh_;
      recovery_end_ = next_seq_;
      ++loss_events_;
    }
    pump(now);
  }

  // The silence rule, then whatever the window allows.
  void on_timer(uint64_t now) {
    const uint64_t limit = std::max<uint64_t>(1'000'000, 4 * srtt_);
    if (!outstanding_.empty() && now - last_progress_ > limit) {
      outstanding_.clear();
      ssthresh_ = std::max(cwnd_ / 2, 2.0);
      cwnd_ = 1;
      recovery_end_ = next_seq_;
      last_progress_ = now;
    }
    pump(now);
  }

  double cwnd() const { return cwnd_; }
  uint64_t loss_events() const { return loss_events_; }

 private:
  void pump(uint64_t now) {
    while (running_ && static_cast<double>(outstanding_.size()) < cwnd_) {
      const uint64_t seq = next_seq_++;
      outstanding_.emplace(seq, now);
      send_(AimdWire::encode(AimdWire::Data, seq, kAimdSegment));
    }
  }

  Send send_;
  bool running_ = false;
  double cwnd_ = 2;
  double ssthresh_ = 1e9;
  uint64_t next_seq_ = 0;
  uint64_t recovery_end_ = 0;
  uint64_t srtt_ = 0;
  uint64_t last_progress_ = 0;
  uint64_t loss_events_ = 0;
  std::map<uint64_t, uint64_t> outstanding_;  // seq -> send instant
};

// The AIMD pair on ends `a` -> `b` of the net, over its own flow `flow` through the same
// links.
class AimdFlow {
 public:
  AimdFlow(Net& net, int a, int b, uint32_t flow)
      : net_(net), a_(a), b_(b), flow_(flow), sender_([this](std::vector<uint8_t> d) {
          net_.send(a_, b_, LinkDatagram{std::move(d), flow_});
        }) {
    net_.on_receive(b_, flow_, [this](int, LinkDatagram d) {
      auto m = AimdWire::decode(d.data);
      if (!m || m->first != AimdWire::Data) return;
      payload_bytes_ += kAimdPayload;
      net_.send(b_, a_, LinkDatagram{AimdWire::encode(AimdWire::Ack, m->second, kAimdAckSize), flow_});
    });
    net_.on_receive(a_, flow_, [this](int, LinkDatagram d) {
      auto m = AimdWire::decode(d.data);
      if (m && m->first == AimdWire::Ack) sender_.on_ack(quil_zav::cc::mono_now_us(), m->second);
    });
  }
  AimdFlow(const AimdFlow&) = delete;
  AimdFlow& operator=(const AimdFlow&) = delete;

  void start_at(Nanos t) {
    net_.at(net_.start() + t, a_, [this] {
      sender_.start(quil_zav::cc::mono_now_us());
      tick();
    });
  }
  void stop_at(Nanos t) {
    net_.at(net_.start() + t, a_, [this] { sender_.stop(); });
  }
  // Payload bytes that reached the receiver.
  uint64_t payload_bytes() const { return payload_bytes_; }
  const AimdSender& sender() const { return sender_; }

 private:
  void tick() {
    if (!sender_.running()) return;
    sender_.on_timer(quil_zav::cc::mono_now_us());
    net_.after(std::chrono::milliseconds(10), a_, [this] { tick(); });
  }

  Net& net_;
  const int a_, b_;
  const uint32_t flow_;
  AimdSender sender_;
  uint64_t payload_bytes_ = 0;
};

}  // namespace sim_aimd
