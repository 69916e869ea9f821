#include "quil_async_h1/client/client.h"

#include <array>
#include <cstring>
#include <vector>

#include "quil_async_h1/body_readers.h"
#include "quil_async_h1/chunked/decoder.h"
#include "quil_async_h1/client/encoder.h"
#include "quil_async_h1/date.h"
#include "quil_async_h1/head_parser.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_async_h1::client {

namespace {

constexpr std::string_view kLogTarget = "quil_async_h1::client";

}  // namespace

  using quil_base::base::ParseIntErrorKind;

namespace client_client {
namespace {
constexpr std::string_view kDecodeTarget = "quil_async_h1::client::decode";

bool head_complete(const std::vector<uint8_t>& h) {
  size_t n = h.size();
  if (n >= 4 && std::memcmp(h.data() + n - 4, "\r\n\r\n", 4) == 0) return true;
  return n >= 2 && h[n - 2] == '\n' && h[n - 1] == '\n';
}

HttpError copy_error(const IoFailure& cause) {
  return HttpError{500, "failed to copy the request to the stream: " + cause.text, cause.kind};
}

// Digits only: a sign or blanks would let two parsers disagree on the length.
std::expected<uint64_t, std::string_view> parse_length(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return std::unexpected(quil_base::base::parse_int_message(
                                s.empty() ? ParseIntErrorKind::Empty : ParseIntErrorKind::InvalidDigit));
  auto v = quil_base::base::parse_int<uint64_t>(s);
  if (!v) return std::unexpected(quil_base::base::parse_int_message(v.error()));
  return *v;
}
}  // namespace
}  // namespace client_client

asio::awaitable<HttpResult<Response>> connect(StreamPtr stream, Request request) {
  bool head_request = request.method() == Method::Head;
  {
    Encoder enc(std::move(request));
    QLOG_TRACE("> {}", enc.debug_string());
    // A head with a body held in memory goes out in one gathered write, as a response
    // does: a stream that collects small writes into one record (or a socket) then
    // sends the request at once instead of its head before its body.
    auto parts = enc.take_in_memory();
    if (!parts) co_return std::unexpected(client_client::copy_error(parts.error()));
    std::vector<uint8_t> buf(*parts ? 0 : 8192);
    if (*parts) {
      auto& p = **parts;
      auto w = co_await stream->write_all_vectored(
          std::span<const std::span<const uint8_t>>(p.data(), p[1].empty() ? 1 : 2));
      if (!w) co_return std::unexpected(client_client::copy_error(w.error()));
    }
    while (!*parts) {
      auto n = co_await enc.read(buf);
      if (!n) co_return std::unexpected(client_client::copy_error(n.error()));
      if (*n == 0) break;
      auto w = co_await stream->write_all(std::span<const uint8_t>(buf.data(), *n));
      if (!w) co_return std::unexpected(client_client::copy_error(w.error()));
    }
    auto f = co_await stream->flush();
    if (!f) co_return std::unexpected(client_client::copy_error(f.error()));
  }
  auto res = co_await decode(std::move(stream), head_request);
  if (res) QLOG_TRACE("< {}", res->debug_string());
  co_return res;
}

asio::awaitable<HttpResult<Response>> decode(StreamPtr stream, bool head_request) {
  auto reader = std::make_shared<BufReader>(std::move(stream));
  std::vector<uint8_t> head;
  // One pass per head: interim responses (1xx other than 101) are read and dropped.
  for (;;) {
    head.clear();
    for (;;) {
      auto n = co_await reader->read_line(head, kMaxHeadBytes);
      if (!n) co_return std::unexpected(HttpError::from_io(n.error()));
      if (*n == 0) co_return http_fail(head.empty() ? "connection closed" : "empty response");
      if (head.size() >= kMaxHeadBytes) co_return http_fail("Head byte length should be less than 8kb");
      if (client_client::head_complete(head)) break;
    }

    std::array<HeaderSlot, kMaxHeaders> slots;
    auto parsed = parse_response_head(head, slots);
    if (!parsed) co_return http_fail(std::string(parse_error_text(parsed.error())));
    if (!*parsed) co_return http_fail("Malformed HTTP head");
    const ResponseHead& h = **parsed;
    if (h.minor_version != 1) co_return http_fail("Unsupported HTTP version");
    if (!reason_phrase(h.code)) co_return http_fail("Invalid status code");
    if (h.code >= 100 && h.code < 200 && h.code != 101) {
      QLOG_TARGET(quil_base::log::Level::Trace, client_client::kDecodeTarget, "skipped interim response {}", h.code);
      continue;
    }

    Response res(h.code);
    for (size_t i = 0; i < h.header_count; ++i) {
      const HeaderSlot& slot = slots[i];
      std::string_view value(reinterpret_cast<const char*>(slot.value.data()), slot.value.size());
      if (is_ascii(value)) {
        res.headers().append(slot.name, value);
      } else {
        if (auto e = utf8_error(slot.value)) co_return http_fail(*e);
        QLOG_TARGET(quil_base::log::Level::Warn, client_client::kDecodeTarget, "got non ascii header: {} -- {}, {}", slot.name,
                    value, *Headers::check_value(value));
        res.headers().append(slot.name, percent_encode_non_alnum(value));
      }
    }
    if (!res.headers().contains("date"))
      res.headers().insert("date", fmt_http_date(quil_base::base::clock().wall_now()));

    // 101, 204, 304 and answers to HEAD carry no body, whatever they announce.
    bool no_body = head_request || h.code == 101 || h.code == 204 || h.code == 304;
    if (!no_body) {
      const auto* te = res.headers().get("transfer-encoding");
      const auto* cl = res.headers().get("content-length");
      if (te && cl) co_return http_fail("Unexpected Content-Length header");
      if (te) {
        auto codings = split_list(*te);
        if (!codings.empty() && ascii_iequals(codings.back(), "chunked")) {
          auto body = std::make_unique<chunked::ChunkedReader>(reader, res.take_trailers_sender());
          res.set_body(Body::from_reader(std::move(body), std::nullopt));
        } else {
          // Not chunked at the end: the body runs until the server closes.
          res.set_body(Body::from_reader(std::make_unique<ToEndReader>(reader), std::nullopt));
        }
      } else if (cl) {
        auto len = client_client::parse_length(cl->back());
        if (!len) co_return http_fail(std::string(len.error()));
        res.set_body(Body::from_reader(std::make_unique<LengthReader>(reader, *len), *len));
      } else {
        res.set_body(Body::from_reader(std::make_unique<ToEndReader>(reader), std::nullopt));
      }
    }
    co_return res;
  }
}

}  // namespace quil_async_h1::client
