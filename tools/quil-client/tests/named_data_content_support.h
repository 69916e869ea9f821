#pragma once
// Shared by the chunk, file and directory download tests: a holder peer and a local
// chunk manager (from the test-support library), clients set up against them, and
// small helpers to run client operations and read the client's log.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/standard_object.h"
#include "quil_client/named_data_client.h"
#include "quil_testing/files.h"
#include "quil_testing/named_data/holder_node.h"

namespace ndc_test {

namespace nd = quil_testing::named_data;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using quil_base::objects::File;
using quil_base::objects::ObjectId;
using quil_base::objects::StandardObject;
using quil_client::ConnStrategy;
using quil_client::MemorySink;
using quil_client::NamedDataClient;
using quil_client::NamedDataClientConfig;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kClientTarget = "quil_client::named_data_client";

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// A TCP port on 127.0.0.1 that refuses connections: held bound, never listening, for
// the rest of the process.
uint16_t closed_port();

// Runs an operation that reports nothing on the client's executor.
template <class A>
asio::awaitable<Result<void>> as_result(A op) {
  co_await std::move(op);
  co_return Result<void>{};
}

// The client's own log records (target quil_client::named_data_client), in order.
std::vector<std::string> client_lines(const quil_base::log::CaptureSink& capture);
// How many of them contain `text`.
size_t count_lines(const std::vector<std::string>& lines, std::string_view text);
// The route of every attempt, in order: 'T' for a plain TCP connection, 'S' for a
// transport stream.
std::string attempt_routes(const std::vector<std::string>& lines);

// A holder (stack and TCP chunk port) and a local chunk manager on a free port, shared
// by a test suite; clients made per test.
class ContentEnv {
 public:
  static void start();
  static void stop();
  static nd::HolderNode& holder() { return *holder_; }
  static nd::HolderNode& local() { return *local_; }

  // The holder's device with its body's endpoints replaced (and signed again).
  static Device holder_device_with(const std::vector<std::string>& endpoints);

  // A client against the peers: no meta chain (every meta lookup fails), a secp256k1
  // identity on loopback, `root` for its identity files, ports of the peers.
  static NamedDataClientConfig config(const std::filesystem::path& root);
  // Made and initialised; `store` goes into the device store (what the stack dials),
  // `desc` into the desc cache (what the TCP route reads). Either may be absent.
  static std::shared_ptr<NamedDataClient> client(NamedDataClientConfig config, const std::optional<Device>& desc,
                                                 const std::optional<Device>& store);

 private:
  static std::shared_ptr<nd::HolderNode> holder_;
  static std::shared_ptr<nd::HolderNode> local_;
};

// Writes the node identity files ({root}/etc/desc/device.desc and device.sec).
void write_identity(const std::filesystem::path& root);

// A File of `chunks` holding `content`, owned by `owner`, with its length and hash.
File make_file(const std::vector<ChunkId>& chunks, const Bytes& content, const ObjectId& owner);

}  // namespace ndc_test
