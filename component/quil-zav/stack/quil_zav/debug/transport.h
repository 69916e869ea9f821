#pragma once
// The debug console's transport commands: test, ping, sn_conn_status and
// bench_datagram (their handlers are declared in debug/console.h). ping and
// bench_datagram talk to the ping responder on datagram vport 3 of the remote, one
// probe at a time, each waiting for its echo or its time-out.
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "quil_zav/debug/console.h"

namespace quil_zav::debug {

// An elapsed time in microseconds as milliseconds with one decimal (1234 -> "1.2").
std::string elapsed_ms_text(uint64_t elapsed_us);
// A whole number of seconds in the standard duration notation: "5s"; 0 is "0ns".
std::string seconds_text(uint64_t secs);

// The sizes and target of one datagram bench: sizes `from` up to (not including) `to`,
// sent to `vport` of the remote. The command runs 1..65535 to vport 3.
struct BenchRange {
  uint32_t from = 1;
  uint32_t to = 65535;
  uint16_t vport = 3;
};
asio::awaitable<Reply> bench_datagram(const HandlerContext& cx, cmd::BenchDatagram c, BenchRange range);

}  // namespace quil_zav::debug
