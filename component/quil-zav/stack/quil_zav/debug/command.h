#pragma once
// The debug console's command language: the `zav-debug` definition (CLI11, built anew
// for every parse), the parsed record `DebugCommand`, and the loading of the devices,
// chunk ids and file objects a command names. This is the only place where command
// texts are interpreted; the handlers get the record.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/file_dir.h"

namespace quil_zav::stack {
class ZavStack;
}
namespace quil_zav::finder {
class DeviceCache;
}

namespace quil_zav::debug {

using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_base::objects::Device;
using quil_base::objects::DeviceDesc;
using quil_base::objects::DeviceId;
using quil_base::objects::object_impl::File;

namespace cmd {
struct Test {};
struct Ping {
  Device remote;
  uint32_t count = 0;
  uint64_t timeout = 0;  // seconds
};
struct Nc {
  Device remote;
  uint16_t port = 0;
  uint32_t bench = 0;  // MiB to send; 0: no bench
  uint32_t task = 1;   // parallel tasks; 0 runs one
};
struct GetChunk {
  std::vector<DeviceDesc> remotes;
  ChunkId chunk_id;
  std::string local_path = "default";
  uint32_t timeout = 0;
};
struct GetFile {
  std::vector<DeviceId> remotes;
  File file;
  std::string local_path;
  uint32_t timeout = 0;
};
struct PutChunk {
  std::string local_path;
};
struct PutFile {
  std::string local_path;
};
struct SnConnStatus {
  uint64_t timeout = 0;  // seconds
};
struct BenchDatagram {
  Device remote;
  bool plaintext = false;
  uint64_t timeout = 0;  // seconds
};
}  // namespace cmd

// One variant per subcommand, in the order of the definition's subcommands.
using DebugCommand = std::variant<cmd::Test, cmd::Ping, cmd::Nc, cmd::GetChunk, cmd::GetFile, cmd::PutChunk,
                                  cmd::PutFile, cmd::SnConnStatus, cmd::BenchDatagram>;

// A refused command: `text` is the whole reply written to the client.
struct Refusal {
  std::string text;
};
using ParseResult = std::variant<DebugCommand, Refusal>;

// The words of a command text: split at every single " ", nothing trimmed (two spaces
// give an empty word; tabs and line ends stay inside their word).
std::vector<std::string> split_command(std::string_view text);

// Parses one command text against the stack's device cache. `files` is the console's
// folder: desc-file paths are resolved under it (see `resolve_console_path`). Parsing
// changes nothing but the device cache (a verified desc file's device is added).
asio::awaitable<ParseResult> parse_command(std::string text, std::shared_ptr<stack::ZavStack> stack,
                                           std::filesystem::path files);
// The same over a device cache alone.
asio::awaitable<ParseResult> parse_command(std::string text, std::shared_ptr<finder::DeviceCache> cache,
                                           std::filesystem::path files);

// One remote: a device id found in the stack's device cache, else a desc file (under
// `files`) whose device enters the cache only after it verifies. Errors: NotFound "not
// found" (an id not cached, a path that does not exist), InvalidParam "path outside
// console folder", InvalidSignature "device body signature not verified", or the
// read/decode error of the file.
asio::awaitable<Result<Device>> load_remote_desc(std::shared_ptr<stack::ZavStack> stack, std::string_view remote,
                                                 const std::filesystem::path& files);
asio::awaitable<Result<Device>> load_remote_desc(std::shared_ptr<finder::DeviceCache> cache, std::string_view remote,
                                                 const std::filesystem::path& files);

// A path named in a command, resolved under the console folder `files`. Refused
// (InvalidParam "path outside console folder") when `files` is empty, the text is
// absolute, has a ".." component, or its canonical parent lies outside `files`.
Result<std::filesystem::path> resolve_console_path(const std::filesystem::path& files, std::string_view text);

}  // namespace quil_zav::debug
