#pragma once
// The debug console's chunk commands (handlers declared in debug/console.h):
// `put_chunk` turns a file of the console folder into one chunk of the console's memory
// store; `get_chunk` downloads a chunk from the listed remotes into that store, waits
// (at most `kGetChunkWait`) until the stack can read it back and reports size and
// speed.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "quil_base/base/error.h"
#include "quil_zav/debug/console.h"

namespace quil_zav::debug {

inline constexpr std::chrono::seconds kGetChunkWait{600};

// Reads a whole file of at most `max` bytes for the console; refuses a final symbolic
// link. The error is the I/O failure's display text, prefixed with what failed: "open"
// or "read".
struct ReadFileError {
  bool at_open = false;
  std::string text;
};
asio::awaitable<std::expected<std::vector<uint8_t>, ReadFileError>> read_console_file(std::filesystem::path path,
                                                                                      uint64_t max);

}  // namespace quil_zav::debug
