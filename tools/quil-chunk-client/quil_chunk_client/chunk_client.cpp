/*
 * Sends chunk requests over HTTP/1 and reads the replies within a size limit and, where one is
 * given, a deadline. A ChunkClientContext says where a request goes: request_impl tries a ready
 * stream first, then a kept connection, then a new TCP connection, and returns the response with
 * the connection it came on. post_impl adds the reading of the whole reply body, and the
 * ChunkClient methods are thin wrappers over these two. The body readers all end in read_bounded,
 * which moves the body out of the caller's object, so a response body serves for one read. The
 * record codecs depend on a fixed field order.
 */
#include "quil_chunk_client/chunk_client.h"

#include <algorithm>
#include <cstring>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quil_async_h1/tcp_stream.h"
#include "quil_base/base/url.h"
#include "quil_base/codec/raw.h"
#include "quil_base/log/log.h"
#include "quil_chunk_client/chunk_request.h"
#include "quil_util/util/async_h1/async_h1_helper.h"

namespace quil_chunk_client {

namespace {

constexpr std::string_view kLogTarget = "quil_chunk_client::chunk_client";

}  // namespace

using quil_base::ErrorCode;
using quil_base::codec::Decoded;
using quil_base::codec::Input;
using quil_base::codec::Region;
    namespace helper = quil_util::util::async_h1::async_h1_helper;

namespace chunk_client_chunk_client {
namespace {
// Why a body read stopped.
struct BodyFail {
  // Kept apart because body_error turns each kind into a different Error, and post_impl logs a
  // time-out in its own words.
  enum class Kind : uint8_t { OutOfLimit, Timeout, Read };
  Kind kind;
  // Detail for the log and the Error; body_error drops it for Timeout, which has an Error of its
  // own.
  std::string text;
};
using BodyResult = std::expected<std::vector<uint8_t>, BodyFail>;
using HashedResult = std::expected<HashedBody, BodyFail>;

BodyFail over_limit(size_t limit) { return {BodyFail::Kind::OutOfLimit, fmt::format("body exceeds {} bytes", limit)}; }

// Reads the rest of `body` into `out` (whatever it held is overwritten) and, when
// `hasher` is given, hashes every piece right after it arrived. The caller's task owns
// all three, so a read left behind by a time-out touches nothing of anyone else's.
asio::awaitable<std::expected<void, BodyFail>> read_into(quil_async_h1::Body& body, size_t limit,
                                                         std::vector<uint8_t>& out,
                                                         quil_base::crypto::Sha256Hasher* hasher) {
  // The declared length and the one byte past it that tells a longer body: the whole
  // read then stays in one allocation (no copy when the last read looks past the end).
  if (auto len = body.len()) out.reserve(size_t(std::min<uint64_t>(*len, limit)) + 1);
  // Reads take what the socket holds, up to 1 MiB at a time: a 4 MiB chunk on a fast
  // link arrives in a handful of system calls instead of one per 64 KiB. The vector is
  // grown (and zeroed) only where it was never as long before: a reused buffer is
  // neither allocated nor cleared again.
  constexpr size_t kStep = 1024 * 1024;
  // Counts the bytes really read; out.size() may be larger, from the room made for a read or from
  // a reused buffer. With a limit of 10 the first room is 11: a body of 10 bytes leaves room 1,
  // the next read gives 0 and the loop ends well, while a body of 11 makes filled 11 and fails. As
  // filled never passes the limit at the top of the loop, room is at least 1.
  size_t filled = 0;
  for (;;) {
    // Room for one byte past the limit, so that a body that goes on is noticed.
    const size_t room = std::min(kStep, limit + 1 - filled);
    // This has to come before the span below is made, as growing the vector may move its storage.
    if (out.size() < filled + room) out.resize(filled + room);
    auto n = co_await body.read(std::span<uint8_t>(out.data() + filled, room));
    if (!n) co_return std::unexpected(BodyFail{BodyFail::Kind::Read, n.error().text});
    // A read of zero bytes is the end of the body; since room is never zero, it cannot come from
    // an empty span.
    if (*n == 0) break;
    if (hasher) hasher->update(std::span<const uint8_t>(out.data() + filled, *n));
    filled += *n;
    if (filled > limit) co_return std::unexpected(over_limit(limit));
  }
  // Cuts off the unused room and whatever a reused buffer held beyond this body; an empty body
  // gives an empty vector. Shrinking keeps the capacity, so the buffer can be used again without a
  // new allocation. The error returns skip this step, and the callers then drop the vector.
  out.resize(filled);
  co_return std::expected<void, BodyFail>{};
}

// Takes the shared pointer by value: the coroutine frame keeps the body and the vector alive while
// the read runs, even after read_bounded has stopped waiting for it.
asio::awaitable<BodyResult> read_all(std::shared_ptr<quil_async_h1::Body> body, size_t limit) {
  std::vector<uint8_t> out;
  QUIL_CO_TRY_VOID(co_await read_into(*body, limit, out, nullptr));
  co_return out;
}

// Like read_all, but starts from a buffer handed in, whose allocation is reused, and hashes on
// request. The buffer comes back inside HashedBody on success and is lost on failure.
asio::awaitable<HashedResult> read_all_hashed(std::shared_ptr<quil_async_h1::Body> body, size_t limit,
                                              std::vector<uint8_t> out, bool hash) {
  quil_base::crypto::Sha256Hasher hasher;
  QUIL_CO_TRY_VOID(co_await read_into(*body, limit, out, hash ? &hasher : nullptr));
  // The last field tells whether the digest counts: without hashing it is left default-initialised
  // and must not be compared with anything.
  if (!hash) co_return HashedBody{std::move(out), {}, false};
  co_return HashedBody{std::move(out), hasher.finish(), true};
}

// Turns a time span into a point on the monotonic clock, counted from the moment of this call, so
// where it is called decides what the limit covers.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
  return quil_util::util::async_h1::async_h1_helper::detail::mono_now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Runs the read `start` makes of the body (moved into a task of its own) within the
// deadline. The read task owns the body, so a time-out can leave it behind (it ends
// when the connection closes) without anything of the caller's being touched later.
template <class R, class Start>
asio::awaitable<std::expected<R, BodyFail>> read_bounded(quil_async_h1::Body& body, quil_async_h1::StreamPtr conn,
                                                         size_t limit,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                                         Start start) {
  // A declared length over the limit is refused before a byte is read. The body has not been moved
  // yet at this point, and the connection stays open.
  if (auto len = body.len(); len && *len > limit) co_return std::unexpected(over_limit(limit));
  auto owned = std::make_shared<quil_async_h1::Body>(std::move(body));
  // Only makes the awaitable; an asio awaitable starts to run when it is awaited, below or inside
  // run_until.
  auto op = start(std::move(owned));
  // Without a deadline the read is awaited directly and may wait as long as the peer keeps the
  // connection open without sending.
  if (!deadline) co_return co_await std::move(op);
  auto r = co_await quil_util::util::async_h1::async_h1_helper::run_until(std::move(op), *deadline);
  if (r) co_return std::move(*r);
  // Closing is what ends the read left behind, so after a time-out the connection cannot be used
  // for another request. With a null conn nothing is closed here. The other failures leave the
  // connection as it is.
  if (conn) conn->close();
  co_return std::unexpected(BodyFail{BodyFail::Kind::Timeout, "future has timed out"});
}

// The form of read_bounded for a plain vector without a hash. It is no coroutine itself: the
// lambda is copied into read_bounded's frame, and limit is captured by value because this call
// returns before the read runs.
asio::awaitable<BodyResult> read_within(quil_async_h1::Body& body, quil_async_h1::StreamPtr conn, size_t limit,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  return read_bounded<std::vector<uint8_t>>(body, std::move(conn), limit, deadline,
                                            [limit](std::shared_ptr<quil_async_h1::Body> b) {
                                              return read_all(std::move(b), limit);
                                            });
}

// Maps the reason to the Error that callers see. Read leaves the switch and shares the final
// return, which also serves as the default.
Error body_error(const BodyFail& f) {
  switch (f.kind) {
    case BodyFail::Kind::OutOfLimit: return Error(ErrorCode::OutOfLimit, f.text);
    case BodyFail::Kind::Timeout: return Error::from_timeout();
    case BodyFail::Kind::Read: break;
  }
  return Error::from_http(f.text);
}

// The host of a URL as a resolver takes it (IPv6 without brackets).
std::string resolver_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Resolves the host and tries the addresses one after another in the resolver's order; the first
// that connects wins. If none does, the error of the last attempt is returned. No time limit is
// set here. The host is taken by value so that the view given to the resolver stays valid while
// the coroutine is suspended.
asio::awaitable<Result<std::shared_ptr<quil_async_h1::TcpStream>>> tcp_connect(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  // With redirect_error a failed lookup lands in ec and is returned as an Error instead of being
  // thrown out of the coroutine.
  std::error_code ec;
  const std::string service = std::to_string(port);
  auto resolving = resolver.async_resolve(std::string_view(host), std::string_view(service),
                                          asio::redirect_error(asio::use_awaitable, ec));
  auto results = co_await std::move(resolving);
  if (ec) co_return std::unexpected(Error::from_error_code(ec));
  std::optional<quil_async_h1::IoFailure> last;
  for (const auto& entry : results) {
    auto c = co_await quil_async_h1::TcpStream::connect(entry.endpoint());
    if (c) co_return std::move(*c);
    last = c.error();
  }
  if (last) co_return std::unexpected(Error::from_io(*last));
  // Reached only when the lookup succeeded with an empty list, as any failed connect would have
  // set last.
  co_return std::unexpected(Error::from_error_code(std::make_error_code(std::errc::host_unreachable)));
}

// Sends one request and returns once the response head is in; the body is still unread. The
// connection goes into ChunkReply beside the response because the body readers need it to close it
// on a time-out. B is ChunkGetRequest or ChunkSetSeq.
template <class B>
asio::awaitable<Result<ChunkReply>> request_impl(ChunkClientContext ctx, std::string path, B body) {
  std::string url = ctx.url();
  // Path and body are passed without a move, as the retry after a failed kept connection builds
  // the same request a second time.
  auto req = chunk_request::build(url, path, body);
  if (!req) co_return std::unexpected(std::move(req.error()));
  // When there is no stream the context is read again further down, so take_stream has to leave
  // its connection in place.
  auto stream = std::move(ctx).take_stream();
  // A ready stream is the one way tried: if sending on it fails, the error goes to the caller and
  // no TCP connection is attempted.
  if (stream) {
    QLOG_INFO("request to:{} by zav", url);
    quil_async_h1::StreamPtr conn = chunk_request::pooled_stream_adapter(std::move(*stream));
    auto sent = chunk_request::send(conn, std::move(*req));
    QUIL_CO_TRY(auto resp, co_await std::move(sent));
    QLOG_INFO("response from:{} by zav", url);
    co_return ChunkReply{std::move(resp), std::move(conn)};
  }
  const auto& u = req->url();
  const std::string host(u.host_str());
  const uint16_t port = u.port_or_known_default().value_or(80);
  // Used for the log lines only; the connect below uses host and port, with the brackets of an
  // IPv6 host removed.
  const std::string addr = fmt::format("{}:{}", host, port);
  // A null connection skips this block and leads straight to a new one.
  if (auto kept = ctx.connection()) {
    QLOG_INFO("request to:{} on kept connection", addr);
    auto exchange = helper::connect_timeout(kept, std::move(*req), kHeadTimeout);
    auto r = co_await std::move(exchange);
    if (r) {
      // A response that arrived but whose status is not accepted ends the call with that error; it
      // is not sent again on a new connection.
      QUIL_CO_TRY(auto accepted, chunk_request::accept_status(std::move(*r)));
      QLOG_INFO("response from:{}", addr);
      co_return ChunkReply{std::move(accepted), std::move(kept)};
    }
    // A head that did not come in time is the holder's answer, not a stale connection.
    if (r.error().status == 504) co_return std::unexpected(Error::from_http(r.error().message));
    // The holder closed the connection while it waited for this request: it goes again,
    // once, on a new connection.
    QLOG_DEBUG("kept connection to {} failed: {}; connecting again", addr, r.error().message);
    // Any failure other than a 504 comes here, so the holder may get the same request twice; what
    // is sent this way has to bear repeating.
    kept->close();
    // The first request was moved into the exchange and cannot be sent again, so a fresh one is
    // built.
    req = chunk_request::build(url, path, body);
    if (!req) co_return std::unexpected(std::move(req.error()));
  }
  auto connected = tcp_connect(resolver_host(host), port);
  QUIL_CO_TRY(auto tcp, co_await std::move(connected));
  QLOG_INFO("request to:{}", addr);
  quil_async_h1::StreamPtr conn = std::move(tcp);
  auto sent = chunk_request::send(conn, std::move(*req));
  QUIL_CO_TRY(auto resp, co_await std::move(sent));
  QLOG_INFO("response from:{}", addr);
  co_return ChunkReply{std::move(resp), std::move(conn)};
}

// Sends the request and reads the whole reply into memory, up to kMaxPostReply bytes.
template <class B>
asio::awaitable<Result<std::vector<uint8_t>>> post_impl(ChunkClientContext ctx, std::string path, B body) {
  auto requested = request_impl(std::move(ctx), std::move(path), std::move(body));
  QUIL_CO_TRY(auto reply, co_await std::move(requested));
  // The deadline is computed after the response head has arrived, so kPostBodyTimeout covers the
  // body alone and not the connecting or the wait for the head.
  auto read = read_within(reply.response.body(), reply.conn, kMaxPostReply, deadline_after(kPostBodyTimeout));
  auto bytes = co_await std::move(read);
  if (bytes) co_return std::move(*bytes);
  const BodyFail& f = bytes.error();
  if (f.kind == BodyFail::Kind::Timeout)
    QLOG_ERROR("recv chunk timeout.");
  else
    QLOG_ERROR("receive bytes error, msg:{}", f.text);
  co_return std::unexpected(body_error(f));
}
}  // namespace
}  // namespace chunk_client_chunk_client

// ---- context ----

ChunkClientContext ChunkClientContext::new_(const ObjectId& device_id, std::string_view host, uint16_t port) {
  // Neither a stream nor a connection is set, so request_impl opens a new TCP connection for each
  // request made with this context.
  return ChunkClientContext(std::nullopt, fmt::format("http:{}:{}", host, port), port, device_id);
}

// Host and port are still needed beside the connection: they form the request's URL and are the
// address dialled when the kept connection fails.
ChunkClientContext ChunkClientContext::new_with_connection(const ObjectId& device_id, std::string_view host,
                                                           uint16_t port, quil_async_h1::StreamPtr conn) {
  ChunkClientContext ctx = new_(device_id, host, port);
  ctx.conn_ = std::move(conn);
  return ctx;
}

// Addresses the chunk service on this machine by loopback at kLocalChunkPort; the port is read
// back from the URL, so the two cannot differ.
ChunkClientContext ChunkClientContext::new_local(const ObjectId& device_id) {
  std::string url = fmt::format("http:127.0.0.1:{}", kLocalChunkPort);
  const uint16_t port = url_port(url);
  return ChunkClientContext(std::nullopt, std::move(url), port, device_id);
}

// The request travels on the given stream, so the URL fills in the request and the log lines but
// is not dialled. The context owns the stream, which serves one request.
ChunkClientContext ChunkClientContext::new_with_stream(const ObjectId& device_id, PooledStream stream) {
  std::string url(kStreamServiceUrl);
  const uint16_t port = url_port(url);
  return ChunkClientContext(std::move(stream), std::move(url), port, device_id);
}

// Falls back to 80 both when the URL does not parse and when it has no known port, so a caller
// cannot tell a bad URL by the result.
uint16_t ChunkClientContext::url_port(std::string_view url) {
  auto u = quil_base::base::Url::parse(url);
  if (!u) return 80;
  return u->port_or_known_default().value_or(80);
}

// ---- records ----

Result<Region> ChunkGetRequest::raw_encode(Region buf, const quil_base::codec::Purpose& p) const {
  // Each call writes one field and returns the rest of the buffer, which the next call continues
  // from. The order here is the wire format and must stay the same as in raw_decode; the region
  // returned is the part left unwritten.
  QUIL_TRY(auto r, remote_device_id.raw_encode(buf, p));
  QUIL_TRY(r, local_device_id.raw_encode(r, p));
  QUIL_TRY(r, chunk_id.raw_encode(r, p));
  QUIL_TRY(r, quil_base::codec::raw_encode(value, r, p));
  QUIL_TRY(r, quil_base::codec::raw_encode(kind, r, p));
  return r;
}

// Each step yields the value and the remaining input, and the next one starts from that rest. The
// first field that fails ends the decoding with its error. Bytes after the record are not an
// error: they are returned as the second part.
Result<Decoded<ChunkGetRequest>> ChunkGetRequest::raw_decode(Input buf) {
  QUIL_TRY(auto remote, ObjectId::raw_decode(buf));
  QUIL_TRY(auto local, ObjectId::raw_decode(remote.second));
  QUIL_TRY(auto chunk, ChunkId::raw_decode(local.second));
  QUIL_TRY(auto value, quil_base::codec::raw_decode<int64_t>(chunk.second));
  QUIL_TRY(auto kind, quil_base::codec::raw_decode<uint8_t>(value.second));
  return Decoded<ChunkGetRequest>{ChunkGetRequest{remote.first, local.first, chunk.first, value.first, kind.first},
                                  kind.second};
}

ChunkGetRequest chunk_get_request_new(const ObjectId& remote_device_id, const ObjectId& local_device_id,
                                      const ChunkId& chunk_id, int64_t value, uint8_t kind) {
  return ChunkGetRequest{remote_device_id, local_device_id, chunk_id, value, kind};
}

// Copies the data, so the caller's span need not outlive this call.
ChunkSetSeq chunk_set_seq_new(const ObjectId& device_id, const ChunkId& chunk_id, std::span<const uint8_t> data) {
  ChunkSetSeq s;
  s.device_id = device_id;
  s.chunk_id = chunk_id;
  s.data.assign(data.begin(), data.end());
  return s;
}

// Reads device id, chunk id, a 32-bit length and then that many bytes of data, which are copied
// out of the input.
Result<Decoded<ChunkSetSeq>> chunk_set_seq_decode(Input buf) {
  QUIL_TRY(auto device, ObjectId::raw_decode(buf));
  QUIL_TRY(auto chunk, ChunkId::raw_decode(device.second));
  QUIL_TRY(auto len, quil_base::codec::raw_decode<uint32_t>(chunk.second));
  Input rest = len.second;
  // The length comes from the input and must be checked before the iterators and subspan below use
  // it. A length of 5 with 3 bytes left fails here; with 8 left, 5 become the data and 3 are
  // returned as the rest. A length of 0 gives empty data.
  if (rest.size() < len.first) return std::unexpected(quil_base::codec::not_enough_buffer("ChunkSetSeq data"));
  ChunkSetSeq s;
  s.device_id = device.first;
  s.chunk_id = chunk.first;
  s.data.assign(rest.begin(), rest.begin() + len.first);
  return Decoded<ChunkSetSeq>{std::move(s), rest.subspan(len.first)};
}

// The field order must match raw_decode below.
Result<Region> ChunkSetResponse::raw_encode(Region buf, const quil_base::codec::Purpose& p) const {
  QUIL_TRY(auto r, device_id.raw_encode(buf, p));
  QUIL_TRY(r, chunk_id.raw_encode(r, p));
  QUIL_TRY(r, quil_base::codec::raw_encode(result, r, p));
  return r;
}

// The result byte is passed on as it came, with no check of its value.
Result<Decoded<ChunkSetResponse>> ChunkSetResponse::raw_decode(Input buf) {
  QUIL_TRY(auto device, DeviceId::raw_decode(buf));
  QUIL_TRY(auto chunk, ChunkId::raw_decode(device.second));
  QUIL_TRY(auto result, quil_base::codec::raw_decode<uint8_t>(chunk.second));
  return Decoded<ChunkSetResponse>{ChunkSetResponse{device.first, chunk.first, result.first}, result.second};
}

// ---- body reading ----

namespace chunk_client_chunk_client {
namespace {
// Shared by the readers that return plain bytes: runs the bounded read and turns a BodyFail into
// an Error. The body is held by reference, so it must stay alive until the returned awaitable has
// been awaited.
asio::awaitable<Result<std::vector<uint8_t>>> read_body_at(quil_async_h1::Body& body, quil_async_h1::StreamPtr conn,
                                                           size_t limit,
                                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto read = read_within(body, std::move(conn), limit, deadline);
  auto r = co_await std::move(read);
  if (!r) co_return std::unexpected(body_error(r.error()));
  co_return std::move(*r);
}
}  // namespace
}  // namespace chunk_client_chunk_client

// The time limit is relative to the start of this read; without one the read waits with no
// deadline.
asio::awaitable<Result<std::vector<uint8_t>>> read_body_within(quil_async_h1::Body& body,
                                                               quil_async_h1::StreamPtr conn, size_t limit,
                                                               std::optional<std::chrono::nanoseconds> timeout) {
  // The deadline is taken when the read is awaited, as the limit promises.
  auto read = chunk_client_chunk_client::read_body_at(body, std::move(conn), limit, timeout ? std::optional(chunk_client_chunk_client::deadline_after(*timeout)) : std::nullopt);
  co_return co_await std::move(read);
}

// Pass the buffer of an earlier result to save the allocation, or an empty vector. The limit
// applies to the body and not to the size of the buffer handed in.
asio::awaitable<Result<HashedBody>> read_body_hashed(quil_async_h1::Body& body, quil_async_h1::StreamPtr conn,
                                                     size_t limit, std::optional<std::chrono::nanoseconds> timeout,
                                                     std::vector<uint8_t> buffer, bool hash) {
  // The deadline is taken when the read is awaited, as the limit promises.
  const auto deadline = timeout ? std::optional(chunk_client_chunk_client::deadline_after(*timeout)) : std::nullopt;
  // The lambda is mutable because it moves the buffer out of its capture, so it may be called once
  // only, as read_bounded does.
  auto read = chunk_client_chunk_client::read_bounded<HashedBody>(body, std::move(conn), limit, deadline,
                                       [limit, hash, buffer = std::move(buffer)](std::shared_ptr<quil_async_h1::Body> b) mutable {
                                         return chunk_client_chunk_client::read_all_hashed(std::move(b), limit, std::move(buffer), hash);
                                       });
  auto r = co_await std::move(read);
  if (!r) co_return std::unexpected(chunk_client_chunk_client::body_error(r.error()));
  co_return std::move(*r);
}

// Takes a fixed point in time instead of a span, so one deadline can cover several steps or reads;
// time spent before the call counts against it.
asio::awaitable<Result<std::vector<uint8_t>>> read_body_until(quil_async_h1::Body& body, quil_async_h1::StreamPtr conn,
                                                              size_t limit, std::chrono::steady_clock::time_point deadline) {
  return chunk_client_chunk_client::read_body_at(body, std::move(conn), limit, deadline);
}

// ---- the client ----

asio::awaitable<Result<quil_async_h1::Response>> ChunkClient::get_chunk(ChunkClientContext ctx, ChunkGetRequest req) {
  // Only the response is returned, without the connection. A caller that wants to close the
  // connection when the body is late takes get_chunk_reply instead.
  auto op = chunk_client_chunk_client::request_impl(std::move(ctx), std::string("get_chunk"), std::move(req));
  QUIL_CO_TRY(auto r, co_await std::move(op));
  co_return std::move(r.response);
}

asio::awaitable<Result<ChunkReply>> ChunkClient::get_chunk_reply(ChunkClientContext ctx, ChunkGetRequest req) {
  return chunk_client_chunk_client::request_impl(std::move(ctx), std::string("get_chunk"), std::move(req));
}

// Success means that a reply arrived and could be decoded, not that the chunk was stored: the
// caller still has to look at the result field.
asio::awaitable<Result<ChunkSetResponse>> ChunkClient::set_chunk(ChunkClientContext ctx, ChunkSetSeq req) {
  auto op = chunk_client_chunk_client::post_impl(std::move(ctx), std::string("set_chunk"), std::move(req));
  QUIL_CO_TRY(auto bytes, co_await std::move(op));
  QUIL_CO_TRY(auto d, ChunkSetResponse::raw_decode(bytes));
  co_return std::move(d.first);
}

// Returns the reply body as raw bytes, for paths whose reply the caller decodes; set_chunk does
// the same and decodes it.
asio::awaitable<Result<std::vector<uint8_t>>> ChunkClient::post(ChunkClientContext ctx, std::string path,
                                                                ChunkGetRequest body) {
  return chunk_client_chunk_client::post_impl(std::move(ctx), std::move(path), std::move(body));
}
asio::awaitable<Result<std::vector<uint8_t>>> ChunkClient::post(ChunkClientContext ctx, std::string path,
                                                                ChunkSetSeq body) {
  return chunk_client_chunk_client::post_impl(std::move(ctx), std::move(path), std::move(body));
}

// Leaves the body unread and gives up the connection handle; request_reply below keeps it for the
// body readers.
asio::awaitable<Result<quil_async_h1::Response>> ChunkClient::request(ChunkClientContext ctx, std::string path,
                                                                      ChunkGetRequest body) {
  auto op = chunk_client_chunk_client::request_impl(std::move(ctx), std::move(path), std::move(body));
  QUIL_CO_TRY(auto r, co_await std::move(op));
  co_return std::move(r.response);
}
asio::awaitable<Result<quil_async_h1::Response>> ChunkClient::request(ChunkClientContext ctx, std::string path,
                                                                      ChunkSetSeq body) {
  auto op = chunk_client_chunk_client::request_impl(std::move(ctx), std::move(path), std::move(body));
  QUIL_CO_TRY(auto r, co_await std::move(op));
  co_return std::move(r.response);
}
// Forwards the awaitable of request_impl unchanged, so nothing is sent until the caller awaits it.
asio::awaitable<Result<ChunkReply>> ChunkClient::request_reply(ChunkClientContext ctx, std::string path,
                                                               ChunkGetRequest body) {
  return chunk_client_chunk_client::request_impl(std::move(ctx), std::move(path), std::move(body));
}
asio::awaitable<Result<ChunkReply>> ChunkClient::request_reply(ChunkClientContext ctx, std::string path,
                                                               ChunkSetSeq body) {
  return chunk_client_chunk_client::request_impl(std::move(ctx), std::move(path), std::move(body));
}

}  // namespace quil_chunk_client
