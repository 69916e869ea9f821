#pragma once
// The stream group of the stack configuration, in record order, plus the listener
// backlog and the cap on the stream manager's caches of closed streams. Every package
// stream and TCP stream takes a copy of the whole group when it is created.
#include <chrono>
#include <cstdint>

#include "quil_base/base/error.h"
#include "quil_zav/cc/cc.h"

namespace quil_zav::stream {

using std::chrono::milliseconds;

struct StreamConfig {
  // Window of the connect stream builder's first SN call attempt.
  milliseconds sn_call_wait{2000};
  // How long a connecting or accepting stream waits for establishment.
  milliseconds stream_connect_timeout{5000};
  // Delay before a partly filled record or segment is sent; 0 sends at once.
  milliseconds nagle_timeout{0};
  // Longest wait of a package stream's acknowledgement for a full segment that is not
  // acknowledged at once (see `ack_every`; a short segment or a FIN is acknowledged at
  // once anyway). 0: no timer, the tick bounds the wait, as it does for a stream that
  // cannot run a timer.
  milliseconds delayed_ack{1};
  // Full segments a package stream's receiver acknowledges at once, every this many
  // (2: every second one, as kernel TCP does; a segment that fills a gap at once too).
  // 0 leaves every full segment's acknowledgement to the delayed-ack timer or the tick.
  uint32_t ack_every = 2;
  // Longest wait of a pending read for a fuller buffer.
  milliseconds read_timeout{200};
  // Resend period of a reverse TcpSynConnection and of the package SYN.
  milliseconds reverse_resend_interval{100};
  // Period of a package stream's task.
  milliseconds tick_interval{10};
  // A package stream whose sends get no acknowledgement this long breaks.
  milliseconds write_break_timeout{60000};
  // A package stream whose peer sent nothing this long while it owes bytes it has
  // started to send (data held behind a hole, an end of stream named but not reached)
  // breaks (its reads fail). A live peer resends what it owes well within this. An idle
  // stream owes nothing and has no such limit: it ends with its tunnel, whose pings
  // find a dead peer.
  milliseconds read_break_timeout{60000};
  // An open package stream that sent nothing this long sends a bare Ack. Nothing depends
  // on it; it keeps an idle stream alive at ends that break a stream whose peer is
  // silent. 0: never.
  milliseconds keep_alive_interval{15000};
  // An acknowledgement the receive side owes rides on the first data package that
  // leaves (flag Ack), instead of waiting for its own Ack package. Off: only Ack
  // packages and the tick carry it.
  bool ack_with_data = true;
  // How long a closed stream stays findable by late packages.
  milliseconds retain_time{60000};
  // The congestion controller of every package stream (BBR by default).
  cc::CcConfig cc{};
  // Receive ring capacity, in bytes.
  uint64_t recv_buffer = 1048576;
  // Send buffer, in bytes.
  uint64_t send_buffer = 524288;
  // Package streams tune both buffers to the path, as kernel TCP does: the receive
  // window grows when the peer's window reaches past it, by what the user has read (see
  // `RecvQueue`), the send buffer follows twice the congestion window. These are the caps
  // of that growth; a cap below its buffer leaves the buffer fixed.
  uint64_t recv_buffer_max = 33554432;
  uint64_t send_buffer_max = 16777216;
  // What the receive windows of all package streams to one remote device may hold
  // together beyond `recv_buffer` each: a window grows past `recv_buffer` only while
  // the sum of its remote's windows stays within this (every stream keeps its first
  // `recv_buffer`). Two streams at the cap by default.
  uint64_t recv_buffer_per_remote = 67108864;
  // Share of the receive ring above which a waiting read goes ahead.
  float drain_ratio = 0.5f;
  // Largest plaintext of one TCP stream record (1 to 65519).
  uint16_t max_record = 2048;
  // Smallest record a TCP stream waits to fill before it sends (at most max_record).
  uint16_t min_record = 1024;

  // Whether a package stream's pacer spreads its sends at the controller's pacing rate.
  // On by default: BBR's window is two BDPs plus the ack height, so unpaced it leaves in
  // bursts that overfill a bottleneck queue of one BDP, and without selective acks every
  // tail drop costs a resend time-out. The time a package waits in the pacer is not
  // path delay (its block counts as sent when it leaves), and at high rates a burst
  // spans at least a millisecond, so a fast path is not held back. A controller without
  // a pacing rate (LEDBAT) is never held back; a switched-off pacer never holds a
  // package back.
  bool pacer_enabled = true;

  // Caps of the caller's data an accepting package stream keeps while it is being
  // established (it arrives with the caller's first window, before the stream exists),
  // in packages and in payload bytes; what is over them waits for the caller's resends.
  // 0 keeps nothing.
  uint64_t early_data_packages = 64;
  uint64_t early_data_bytes = 262144;

  // Capacity of every listener's backlog (at least 1).
  uint64_t listen_backlog = 100;
  // Most closed streams each of the stream manager's two retain caches keeps; the least
  // recently used goes first.
  uint64_t max_reserved_streams = 4096;

  // The largest record plaintext a 16-bit length word can frame after padding.
  static constexpr uint16_t kMaxRecordLimit = 65519;

  // The error (InvalidParam) names the first bad field, e.g. "stream.listen_backlog
  // must be above 0".
  quil_base::Result<void> validate() const;
};

}  // namespace quil_zav::stream
