#pragma once
// The debug console's stream test `nc`: n tasks, each opening a transport stream to a
// virtual port of the remote, asking "question?", reading the answer, sending "hello
// world", reading the reply and, on request, writing bench MiB of random letters into
// the stream and reporting the speed. Each task's lines start with its index in
// brackets; the handler itself is declared in debug/console.h.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "quil_zav/debug/console.h"

namespace quil_zav::debug {

// Most parallel tasks one nc command may ask for.
inline constexpr uint32_t kNcMaxTasks = 64;
// The first bench size (MiB) whose block count would not fit 32 bits.
inline constexpr uint32_t kNcBenchLimit = 4194304;

// One task of nc: nullopt when it ended normally (read failures included, each after
// its line), else the error text the handler prints behind "nc_task err=".
asio::awaitable<std::optional<std::string>> nc_task(uint32_t index, ConsoleConnPtr conn,
                                                    std::shared_ptr<stack::ZavStack> stack, Device remote,
                                                    uint16_t port, uint32_t bench);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace quil_zav::debug
