#pragma once
// Named-data peers for tests, speaking the chunk manager's and the object service's
// HTTP/1 API from in-memory maps the test fills.
//
// A `HolderNode` plays a device that holds chunks and objects:
//   - over the transport: its own in-process ZavStack (loopback, port 0) with a
//     StreamPool on vport 80; every accepted stream is served by the HTTP/1 server with
//       POST /chunk_manager/get_chunk   body ChunkGetRequest -> the chunk bytes
//       POST /chunk_manager/set_chunk   body ChunkSetSeq     -> ChunkSetResponse (65 bytes)
//       GET  /file_manager/get_file?fileid=<object id>       -> the encoded object
//   - over plain TCP (127.0.0.1, or the address `tcp_bind` names): POST /get_chunk and
//     /set_chunk on the chunk port, GET /get_file?fileid= on the file port (each port
//     optional; 0 picks a free one, the bound port is readable afterwards).
// A `LocalChunkManager` is the same code with TCP only, on 127.0.0.1:1310 or a port the
// test gives (0 allowed), playing the chunk manager of the local machine.
//
// Unknown chunk or object: 404 (empty body). A request to a route the listener does not
// serve: 404. Faults are switched per route (get_chunk, set_chunk, get_file) and apply
// to every transport:
//   WrongBytes     the right length, first byte flipped
//   Status500/Status204/Status300   that status, empty body
//   NotFoundHtml   404 with a small text/html page
//   LateHead       the answer after `late_head` on the project clock (31 s by default)
//   StallBody      head and the first half of the body, then a pause of `stall` on the
//                  project clock (601 s by default), then the rest
//   OversizeBody   the answer followed by `oversize_extra` more bytes (declared length)
//   OversizeChunked the same with chunked framing (no declared length)
//   CloseMidBody   head with the full length, half the body, then the connection ends
//   CustomBody     status 200 with `custom_body` as it is (a short or long set reply)
// Counters count every request per route and per transport; `seen()` keeps the last
// requests as they arrived (method, path, query, Host, content type and length, body).
//
//   auto holder = HolderNode::start({.chunk_port = 0}).value();
//   auto id = holder->put_chunk(bytes);
//   holder->set_fault(Route::GetChunk, Fault::Status500);
//   ... client with chunk_port = holder->chunk_port(), holder->device() in its caches
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_async_h1/http_types.h"
#include "quil_async_h1/io.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/utils/stream_pool.h"

namespace quil_testing::named_data {

using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using quil_base::objects::ObjectId;
using Bytes = std::vector<uint8_t>;

enum class Route : uint8_t { GetChunk, SetChunk, GetFile };
enum class Transport : uint8_t { Stream, Tcp };

enum class Fault : uint8_t {
  None,
  WrongBytes,
  Status500,
  Status204,
  Status300,
  NotFoundHtml,
  LateHead,
  StallBody,
  OversizeBody,
  OversizeChunked,
  CloseMidBody,
  CustomBody,
};

// A key pair and a device made for a test peer (secp256k1; the body signed).
struct PeerIdentity {
  quil_base::crypto::PrivateKey key;
  Device device;
  DeviceId id;

  // A new device whose body asks for `endpoints` (text form, "W4tcp127.0.0.1:0").
  static PeerIdentity make(std::string_view label, const std::vector<std::string>& endpoints);
};

// `device` with its body's endpoints replaced by `endpoints` and the body signed again
// with `key` (a holder that publishes a static WAN TCP address, "W4tcp127.0.0.1:P").
Result<Device> with_endpoints(const Device& device, const quil_base::crypto::PrivateKey& key,
                              const std::vector<quil_base::base::Endpoint>& endpoints);
// The device's body signed with `key`.
Result<Device> sign_body(Device device, const quil_base::crypto::PrivateKey& key);

struct HolderOptions {
  // Open a transport stack and serve vport 80 streams.
  bool stack = true;
  // What the stack binds. The TCP one is static WAN, so the published device has a
  // static WAN TCP IPv4 endpoint on loopback.
  std::vector<std::string> stack_endpoints = {"L4udp127.0.0.1:0", "W4tcp127.0.0.1:0"};
  // TCP routes: nullopt serves none, 0 picks a free port.
  std::optional<uint16_t> chunk_port{};
  std::optional<uint16_t> file_port{};
  // The IPv4 address the TCP routes listen on: a client dials its peer's published
  // address, which need not be loopback.
  std::string tcp_bind = "127.0.0.1";
  std::string label = "holder";
};

struct FaultSettings {
  Fault fault = Fault::None;
  std::chrono::nanoseconds late_head = std::chrono::seconds(31);
  std::chrono::nanoseconds stall = std::chrono::seconds(601);
  size_t oversize_extra = 1;
  Bytes custom_body{};
};

struct SeenRequest {
  Transport transport = Transport::Tcp;
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::string host;
  std::string content_type;
  std::optional<std::string> content_length;
  Bytes body;
};

struct HolderCounters {
  uint64_t get_chunk = 0;
  uint64_t set_chunk = 0;
  uint64_t get_file = 0;
  uint64_t stream_requests = 0;
  uint64_t tcp_requests = 0;
  uint64_t stream_connections = 0;
  uint64_t tcp_connections = 0;
};

class HolderNode : public std::enable_shared_from_this<HolderNode> {
 public:
  static Result<std::shared_ptr<HolderNode>> start(HolderOptions options);
  ~HolderNode();
  HolderNode(const HolderNode&) = delete;
  HolderNode& operator=(const HolderNode&) = delete;

  // Closes every listener and connection, then the stack. Idempotent.
  void stop();

  // ---- content ----
  // Stores `data` under its chunk id and returns the id.
  ChunkId put_chunk(std::span<const uint8_t> data);
  // Stores any bytes under any id (a holder answering with another chunk's bytes).
  void put_chunk_as(const ChunkId& id, std::span<const uint8_t> data);
  void remove_chunk(const ChunkId& id);
  // Stores encoded object bytes under an id.
  void put_object(const ObjectId& id, std::span<const uint8_t> encoded);
  // What set_chunk requests handed over (the data, by chunk id).
  std::optional<Bytes> stored_chunk(const ChunkId& id) const;

  // ---- faults and observation ----
  void set_fault(Route route, FaultSettings settings);
  void set_fault(Route route, Fault fault) { set_fault(route, FaultSettings{.fault = fault}); }
  void clear_faults();
  // Proves fetches side by side: the first `pass_first` get_chunk requests are answered
  // as they come; each later one waits until `width` of them wait at once, and then the
  // gate stays open. A client that asks one chunk at a time is never answered past the
  // first ones.
  void gate_get_chunk(size_t pass_first, size_t width);
  HolderCounters counters() const;
  std::vector<SeenRequest> seen() const;
  void clear_seen();

  // ---- addresses and identity ----
  uint16_t chunk_port() const { return chunk_port_; }
  uint16_t file_port() const { return file_port_; }
  const PeerIdentity& identity() const { return identity_; }
  DeviceId device_id() const { return identity_.id; }
  // With a stack: the device as its stack signed it at open (bound endpoints). Without
  // one: the identity's device.
  Device device() const;
  // The stack and its pool (empty without a stack).
  std::shared_ptr<quil_zav::stack::ZavStack> stack() const;

  // Serves one connection (used by the listeners; a test may hand in a memory pipe).
  void serve(quil_async_h1::StreamPtr conn, Transport transport, bool chunk_routes, bool file_routes);

  struct Impl;

 private:
  explicit HolderNode(PeerIdentity identity);
  PeerIdentity identity_;
  uint16_t chunk_port_ = 0;
  uint16_t file_port_ = 0;
  std::shared_ptr<Impl> impl_;
};

// The chunk manager of the local machine: TCP only, chunk routes, 127.0.0.1.
struct LocalChunkManager {
  static constexpr uint16_t kDefaultPort = 1310;
  static Result<std::shared_ptr<HolderNode>> start(uint16_t port = kDefaultPort) {
    return HolderNode::start(HolderOptions{.stack = false, .chunk_port = port, .label = "local-chunk-manager"});
  }
};

}  // namespace quil_testing::named_data
