#pragma once
// The chunk client: the two requests of a chunk manager (an HTTP/1 service that serves
// and stores chunks by `ChunkId`), each one POST with a binary body.
//
//   get_chunk  body ChunkGetRequest (105 bytes)  reply: the chunk bytes
//   set_chunk  body ChunkSetSeq                  reply: ChunkSetResponse (65 bytes)
//
// A `ChunkClientContext` says where a request goes: over a pooled transport stream the
// caller holds (`new_with_stream`, path /chunk_manager/<op>), else over a new TCP
// connection to the host and port of the context's URL ("http:<host>:<port>", path
// /<op>). The client keeps no state between calls.
//
//   auto ctx = ChunkClientContext::new_local(local_id);
//   auto reply = co_await ChunkClient::get_chunk_reply(ctx, chunk_get_request_new(holder, local_id, chunk));
//   if (reply) { auto bytes = co_await reply->read_body(chunk.len(), timeout); ... }
//
// Log targets: quil_chunk_client::chunk_client (steps), quil_chunk_client::chunk_request
// (the exchange).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_async_h1/http_types.h"
#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_id.h"
#include "quil_chunk/chunk_set_req.h"
#include "quil_zav/utils/stream_pool.h"

namespace quil_chunk_client {

using quil_base::Error;
using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_base::objects::DeviceId;
using quil_base::objects::ObjectId;
using quil_zav::utils::PooledStream;

// The chunk manager of this machine.
inline constexpr uint16_t kLocalChunkPort = 1310;
// The service URL used over a transport stream. The host is a fixed name that no
// resolver answers (".invalid"); over a stream it is seen only in the URL and the
// Host header.
inline constexpr std::string_view kStreamServiceUrl = "http://chunk-manager.invalid/chunk_manager";
// The response head must arrive within this limit.
inline constexpr std::chrono::seconds kHeadTimeout{30};
// `post` reads the whole reply body within this limit.
inline constexpr std::chrono::seconds kPostBodyTimeout{600};
// The most reply bytes `post` accepts (a set reply is 65 bytes).
inline constexpr size_t kMaxPostReply = 64 * 1024;

// ---- where a request goes ----

class ChunkClientContext {
 public:
  // "http:" host ":" port, no "//"; requests open a TCP connection to host:port.
  static ChunkClientContext new_(const ObjectId& device_id, std::string_view host, uint16_t port);
  static ChunkClientContext make(const ObjectId& device_id, std::string_view host, uint16_t port) {
    return new_(device_id, host, port);
  }
  // "http:127.0.0.1:1310".
  static ChunkClientContext new_local(const ObjectId& device_id);
  static ChunkClientContext make_local(const ObjectId& device_id) { return new_local(device_id); }
  // The stream service URL; requests travel over `stream` (port 80).
  static ChunkClientContext new_with_stream(const ObjectId& device_id, PooledStream stream);
  static ChunkClientContext make_with_stream(const ObjectId& device_id, PooledStream stream) {
    return new_with_stream(device_id, std::move(stream));
  }

  // "http:" host ":" port as `new_`, the request sent over `conn`, a TCP connection to
  // that address kept open from an earlier exchange (HTTP/1 keep-alive). Used once: the
  // reply reads from `conn`, and the caller keeps it again only after the whole body was
  // read.
  static ChunkClientContext new_with_connection(const ObjectId& device_id, std::string_view host, uint16_t port,
                                                quil_async_h1::StreamPtr conn);

  // The URL's port; without one its scheme's default port; without that (or when the
  // text does not parse) 80.
  static uint16_t url_port(std::string_view url);

  const std::string& url() const { return url_; }
  uint16_t port() const { return port_; }
  const ObjectId& device_id() const { return device_id_; }
  bool has_stream() const { return stream_.has_value(); }
  const std::optional<PooledStream>& stream() const { return stream_; }
  // The stream handle of a copy of the context (this one keeps its own handle).
  std::optional<PooledStream> take_stream() const& { return stream_; }
  // The stream handle, moved out of a context that is not used again.
  std::optional<PooledStream> take_stream() && { return std::move(stream_); }
  // The kept TCP connection of `new_with_connection`; null otherwise.
  const quil_async_h1::StreamPtr& connection() const { return conn_; }

 private:
  ChunkClientContext(std::optional<PooledStream> stream, std::string url, uint16_t port, const ObjectId& device_id)
      : stream_(std::move(stream)), url_(std::move(url)), port_(port), device_id_(device_id) {}
  std::optional<PooledStream> stream_;
  quil_async_h1::StreamPtr conn_;
  std::string url_;
  uint16_t port_ = 0;
  ObjectId device_id_;
};

// ---- request and reply records ----

// Body of get_chunk: the five fields back to back, 105 bytes, no count or presence flag.
//   0   32  remote_device_id   the holder
//   32  32  local_device_id    the asking stack's own id
//   64  32  chunk_id
//   96  8   value, i64 big-endian (0)
//   104 1   kind (2)
struct ChunkGetRequest {
  static constexpr size_t kSize = 105;
  ObjectId remote_device_id;
  ObjectId local_device_id;
  ChunkId chunk_id;
  int64_t value = 0;
  uint8_t kind = 2;

  Result<size_t> raw_measure(const quil_base::codec::Purpose& = std::nullopt) const { return kSize; }
  // Writes the fields in order, stopping at the first one that does not fit with that
  // field's short-buffer error.
  Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,
                                              const quil_base::codec::Purpose& = std::nullopt) const;
  // The chunk manager's side: 105 bytes (fewer is the short-input error).
  static Result<quil_base::codec::Decoded<ChunkGetRequest>> raw_decode(quil_base::codec::Input buf);
};

ChunkGetRequest chunk_get_request_new(const ObjectId& remote_device_id, const ObjectId& local_device_id,
                                      const ChunkId& chunk_id, int64_t value = 0, uint8_t kind = 2);

// Body of set_chunk (device id, chunk id, u32 big-endian length, the data).
using ChunkSetSeq = quil_chunk::ChunkSetSeq;
ChunkSetSeq chunk_set_seq_new(const ObjectId& device_id, const ChunkId& chunk_id, std::span<const uint8_t> data);
// The chunk manager's side: the header, then exactly the announced count of data bytes
// (fewer is the short-input error); bytes after them are left in the rest.
Result<quil_base::codec::Decoded<ChunkSetSeq>> chunk_set_seq_decode(quil_base::codec::Input buf);

// Reply of set_chunk: 65 bytes; the first id must be a device id. Bytes after the 65th
// are ignored. The client does not interpret the fields.
struct ChunkSetResponse {
  static constexpr size_t kSize = 65;
  DeviceId device_id;
  ChunkId chunk_id;
  uint8_t result = 0;

  Result<size_t> raw_measure(const quil_base::codec::Purpose& = std::nullopt) const { return kSize; }
  Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,
                                              const quil_base::codec::Purpose& = std::nullopt) const;
  static Result<quil_base::codec::Decoded<ChunkSetResponse>> raw_decode(quil_base::codec::Input buf);
};

// ---- body reading for callers ----

// Reads the rest of `body` into memory, refusing more than `limit` bytes (a declared
// length above it fails before anything is read; a body that goes on past it fails
// once limit + 1 bytes arrived), within `timeout` on the project clock when one is
// given. Errors: OutOfLimit "body exceeds {limit} bytes"; Timeout "future has timed
// out" (then `conn`, the connection the body reads from, is closed so the read
// ends; the body must not be read again); a read failure is Error::from_http of its
// text.
asio::awaitable<Result<std::vector<uint8_t>>> read_body_within(quil_async_h1::Body& body,
                                                               quil_async_h1::StreamPtr conn, size_t limit,
                                                               std::optional<std::chrono::nanoseconds> timeout);
// The same, ending at `deadline` on the project clock's monotonic time: for a caller
// whose one limit spans the head and the body (a deadline already past times out at
// once).
asio::awaitable<Result<std::vector<uint8_t>>> read_body_until(quil_async_h1::Body& body, quil_async_h1::StreamPtr conn,
                                                              size_t limit, std::chrono::steady_clock::time_point deadline);

// A body read by `read_body_hashed`: its bytes and, when it was asked for, their SHA-256.
struct HashedBody {
  std::vector<uint8_t> bytes;
  quil_base::crypto::HashValue hash;
  bool hashed = true;
};
// read_body_within for a caller that reads one body after another: the bytes go into
// `buffer`, whose memory is reused (a buffer that held a body of this size before takes
// the next without allocating or zero-filling), and each piece is hashed as soon as it
// arrives, while the rest is still on its way. The same limits and errors; after a
// time-out the buffer stays with the abandoned read. `hash` false: the bytes only, for a
// caller that hashes them later along with something else (`hashed` is then false).
asio::awaitable<Result<HashedBody>> read_body_hashed(quil_async_h1::Body& body, quil_async_h1::StreamPtr conn,
                                                     size_t limit, std::optional<std::chrono::nanoseconds> timeout,
                                                     std::vector<uint8_t> buffer, bool hash = true);
// Takes the pieces of a body as read_body_hashed reads them, in order, each right after
// it was copied in (while it is still in the core's cache): a caller that hashes the
// bytes for more than the body's own digest does it in the same pass. Called from the
// read's task, one piece at a time; a read left behind by a time-out may still call it
// after the read returned, so it is shared with the read.
class BodyHasher {
 public:
  virtual ~BodyHasher() = default;
  // `body`: every byte read so far; the newest piece starts at `from`.
  virtual void arrived(std::span<const uint8_t> body, size_t from) = 0;
  // The body's own SHA-256, once it was read whole.
  virtual quil_base::crypto::HashValue finish() = 0;
};
// read_body_hashed with the body's digest taken by `hasher`.
asio::awaitable<Result<HashedBody>> read_body_hashed(quil_async_h1::Body& body, quil_async_h1::StreamPtr conn,
                                                     size_t limit, std::optional<std::chrono::nanoseconds> timeout,
                                                     std::vector<uint8_t> buffer, std::shared_ptr<BodyHasher> hasher);

// A get_chunk reply: the response (2xx) with its body unread, and the connection the
// body reads from (a TCP connection or the pooled stream's adapter).
struct ChunkReply {
  quil_async_h1::Response response;
  quil_async_h1::StreamPtr conn;

  // The chunk bytes: at most `limit` bytes (pass the chunk id's len(); more is
  // OutOfLimit), within `timeout` (Timeout, the connection closed). See read_body_within.
  asio::awaitable<Result<std::vector<uint8_t>>> read_body(size_t limit, std::chrono::nanoseconds timeout) {
    return read_body_within(response.body(), conn, limit, timeout);
  }
  // The same into `buffer`, hashed on arrival. See read_body_hashed.
  asio::awaitable<Result<HashedBody>> read_body_hashed(size_t limit, std::chrono::nanoseconds timeout,
                                                       std::vector<uint8_t> buffer, bool hash = true) {
    return quil_chunk_client::read_body_hashed(response.body(), conn, limit, timeout, std::move(buffer), hash);
  }
  asio::awaitable<Result<HashedBody>> read_body_hashed(size_t limit, std::chrono::nanoseconds timeout,
                                                       std::vector<uint8_t> buffer, std::shared_ptr<BodyHasher> hasher) {
    return quil_chunk_client::read_body_hashed(response.body(), conn, limit, timeout, std::move(buffer),
                                               std::move(hasher));
  }
};

// ---- the client ----

class ChunkClient {
 public:
  // "get_chunk": the response (status 200..299) with its body unread. The body reads
  // from the connection (which stays open while the response lives); the caller reads
  // it under its own limit and must refuse more than `chunk_id.len()` bytes
  // (get_chunk_reply and ChunkReply::read_body do both, with a time limit).
  static asio::awaitable<Result<quil_async_h1::Response>> get_chunk(ChunkClientContext ctx, ChunkGetRequest req);
  // The same with the connection beside the response, so that the body read can be
  // bounded in time and size (ChunkReply::read_body).
  static asio::awaitable<Result<ChunkReply>> get_chunk_reply(ChunkClientContext ctx, ChunkGetRequest req);
  // "set_chunk", then the reply decoded.
  static asio::awaitable<Result<ChunkSetResponse>> set_chunk(ChunkClientContext ctx, ChunkSetSeq req);

  // `request`, then the whole reply body within 600 s (Timeout "future has timed out"),
  // at most 64 KiB (OutOfLimit).
  static asio::awaitable<Result<std::vector<uint8_t>>> post(ChunkClientContext ctx, std::string path,
                                                            ChunkGetRequest body);
  static asio::awaitable<Result<std::vector<uint8_t>>> post(ChunkClientContext ctx, std::string path,
                                                            ChunkSetSeq body);
  // Builds the request (url "/" path) and sends it over the context's stream or a new
  // TCP connection to the URL's host and port.
  static asio::awaitable<Result<quil_async_h1::Response>> request(ChunkClientContext ctx, std::string path,
                                                                  ChunkGetRequest body);
  static asio::awaitable<Result<quil_async_h1::Response>> request(ChunkClientContext ctx, std::string path,
                                                                  ChunkSetSeq body);
  // `request` with the connection beside the response.
  static asio::awaitable<Result<ChunkReply>> request_reply(ChunkClientContext ctx, std::string path,
                                                           ChunkGetRequest body);
  static asio::awaitable<Result<ChunkReply>> request_reply(ChunkClientContext ctx, std::string path,
                                                           ChunkSetSeq body);
};

}  // namespace quil_chunk_client
