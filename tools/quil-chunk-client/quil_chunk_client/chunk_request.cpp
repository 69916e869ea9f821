/*
 * Turns a body record into a POST request, sends it over a byte stream and lets only a 2xx
 * response through. A caller builds the request first, picks a connection (a pooled stream needs
 * the adapter to serve as one), then hands both to the sending step, which ends in the status
 * check. The response comes back once its head is in, so the body is still to be read from the
 * same connection. Nothing is kept between calls except the adapter's closed flag.
 */
#include "quil_chunk_client/chunk_request.h"

#include <fmt/format.h>

#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_util/util/async_h1/async_h1_helper.h"

namespace quil_chunk_client::chunk_request {

namespace {

constexpr std::string_view kLogTarget = "quil_chunk_client::chunk_request";

template <class B>
Result<quil_async_h1::Request> build_any(std::string_view base, std::string_view path, const B& body) {
  // The slash is added here, so a path comes without one: a 42-character base and "get_chunk"
  // reserve 42 + 1 + 9 = 52 characters and append without growing.
  std::string text;
  text.reserve(base.size() + 1 + path.size());
  text.append(base).append("/").append(path);
  // The URL is parsed before the body is encoded, so when both would fail the caller gets the URL
  // error.
  QUIL_TRY(auto url, quil_base::base::Url::parse(text));
  quil_async_h1::Request req(quil_async_h1::Method::Post, std::move(url));
  QUIL_TRY(auto bytes, quil_base::codec::encode_to_vec(body));
  req.set_body(quil_async_h1::Body::from_bytes(std::string(bytes.begin(), bytes.end())));
  return req;
}

// A pooled transport stream as the codec's byte stream.
class PooledStreamAdapter final : public quil_async_h1::AsyncStream {
 public:
  explicit PooledStreamAdapter(PooledStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<quil_async_h1::IoResult<size_t>> read_some(std::span<uint8_t> buf) override {
    auto op = stream_.read_some(buf);
    co_return co_await std::move(op);
  }
  asio::awaitable<quil_async_h1::IoResult<size_t>> write_some(std::span<const uint8_t> buf) override {
    auto op = stream_.write_some(buf);
    co_return co_await std::move(op);
  }
  asio::awaitable<quil_async_h1::IoResult<void>> write_all(std::span<const uint8_t> buf) override {
    auto op = stream_.write_all(buf);
    co_return co_await std::move(op);
  }
  // A head and a short body leave in one package.
  asio::awaitable<quil_async_h1::IoResult<void>> write_all_vectored(
      std::span<const std::span<const uint8_t>> parts) override {
    auto op = stream_.write_all_vectored(parts);
    co_return co_await std::move(op);
  }
  asio::awaitable<quil_async_h1::IoResult<void>> flush() override {
    auto op = stream_.flush();
    co_return co_await std::move(op);
  }
  // Transport streams have no per-operation cancellation; close() ends what waits.
  void cancel() override {}
  void close() override {
    // The exchange lets just the first caller through, even when two race; later calls return
    // without a second shutdown. A failed shutdown is only logged, since close has no result to
    // carry it.
    if (closed_.exchange(true)) return;
    auto r = stream_.shutdown(quil_zav::stream::ShutdownHow::Both);
    if (!r) QLOG_DEBUG("shutdown of {} failed: {}", stream_.to_string(), r.error().text);
  }
  std::string peer_addr() const override { return stream_.to_string(); }

 private:
  PooledStream stream_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<quil_async_h1::Request> build(std::string_view base, std::string_view path, const ChunkGetRequest& body) {
  return build_any(base, path, body);
}
Result<quil_async_h1::Request> build(std::string_view base, std::string_view path, const ChunkSetSeq& body) {
  return build_any(base, path, body);
}

std::shared_ptr<quil_async_h1::AsyncStream> pooled_stream_adapter(PooledStream stream) {
  return std::make_shared<PooledStreamAdapter>(std::move(stream));
}

asio::awaitable<Result<quil_async_h1::Response>> send(quil_async_h1::StreamPtr conn, quil_async_h1::Request request) {
  namespace helper = quil_util::util::async_h1::async_h1_helper;
  auto exchange = helper::connect_timeout(std::move(conn), std::move(request), kHeadTimeout);
  auto r = co_await std::move(exchange);
  if (!r) {
    QLOG_ERROR("read resp from stream error: {}", r.error().message);
    // A head that misses the time limit also ends here, so callers see HttpError and not Timeout.
    co_return std::unexpected(Error::from_http(r.error().message));
  }
  co_return accept_status(std::move(*r));
}

Result<quil_async_h1::Response> accept_status(quil_async_h1::Response response) {
  const uint16_t status = response.status();
  // Both ends are inclusive: 204 passes, while 199 and 300 are refused, so a redirect is an error
  // and is not followed. The refused response is dropped with its body unread.
  if (status < 200 || status > 299) {
    QLOG_WARN("resp status: {}", status);
    return std::unexpected(Error::from_http_status(status));
  }
  return response;
}

}  // namespace quil_chunk_client::chunk_request
