#pragma once
// The bursts a UDP interface's send thread sends: sealed datagrams to one address, in a
// buffer of their own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quil_platform/socket.h"
#include "quil_zav/interface/udp_box.h"

namespace quil_zav::interface::interface_udp {

// Datagrams one batched send hands to the system at most, and the buffer a thread
// encodes a batch into: room for a full batch of segment-sized boxes, and for one box of
// the largest size behind them.
inline constexpr size_t kSendBatch = 64;
inline constexpr size_t kSendBatchBuffer = 96 * 1024 + kBoxBufferSize;

// A burst of sealed datagrams to one address, waiting for the send thread: the bytes
// in a buffer of its own (kept for the next burst once sent), each datagram's bytes
// after the one before it.
struct SendBurst {
  SendBurst() : bytes(kSendBatchBuffer) {}
  std::vector<uint8_t> bytes;
  std::array<quil_platform::socket::OutDatagram, kSendBatch> out{};
  size_t n = 0;
  asio::ip::udp::endpoint to;
};

// Appends the first of `datagrams` to `into`, in order, as many as it has room for
// (datagrams and bytes); returns how many.
size_t append_to_burst(SendBurst& into, std::span<const quil_platform::socket::OutDatagram> datagrams);

// Appends `from`'s datagrams to `into`, in order, when both go to one address and
// `into` has room for them (datagrams and bytes); false, changing nothing, otherwise.
bool join_bursts(SendBurst& into, const SendBurst& from);

}  // namespace quil_zav::interface::interface_udp
