#include "quil_async_h1/server/encoder.h"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quil_async_h1/date.h"
#include "quil_base/base/clock.h"

namespace quil_async_h1::server {

bool status_allows_body(uint16_t status) { return !(status < 200 || status == 204 || status == 304); }

std::string encode_head(Response& response) {
  std::string head;
  head.reserve(256);
  encode_head_into(head, response);
  return head;
}

void encode_head_into(std::string& head, Response& response) {
  char code[8];
  auto code_end = std::to_chars(code, code + sizeof code, response.status()).ptr;
  const std::string_view reason = reason_phrase(response.status()).value_or("");
  head.append("HTTP/1.1 ", 9);
  head.append(code, code_end);
  head.push_back(' ');
  head.append(reason.data(), reason.size());
  head.append("\r\n", 2);

  // The framing fields and the date are written as lines of their own rather than
  // stored in the map (they go out the same, in name order): a field the handler set
  // already is replaced in the map instead.
  std::array<std::pair<std::string_view, std::string_view>, 2> extra;
  size_t extras = 0;
  auto add = [&](std::string_view name, std::string_view value) {
    if (response.headers().contains(name)) response.headers().insert_valid(name, value);
    else extra[extras++] = {name, value};
  };
  Headers& h = response.headers();
  char digits[24];
  if (status_allows_body(response.status())) {
    if (auto len = response.body().len()) {
      auto end = std::to_chars(digits, digits + sizeof digits, *len).ptr;
      add("content-length", std::string_view(digits, size_t(end - digits)));
    } else {
      add("transfer-encoding", "chunked");
    }
  } else {
    h.remove("content-length");
    h.remove("transfer-encoding");
  }
  if (!h.contains("date")) {
    // The text changes once a second; each thread keeps its last one.
    thread_local int64_t cached_second = -1;
    thread_local char cached[HttpDate::kTextLength];
    auto now = quil_base::base::clock().wall_now();
    int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    if (second != cached_second) {
      HttpDate::from_unix_seconds(second).fmt(cached);
      cached_second = second;
    }
    extra[extras++] = {"date", std::string_view(cached, sizeof cached)};
  }
  append_header_lines(head, h, false, std::span(extra.data(), extras));
  head.append("\r\n", 2);
}

std::optional<Body> ResponseEncoder::take_body_for_sending() {
  if (method_ == Method::Head || !status_allows_body(response_.status())) return std::nullopt;
  return response_.take_body();
}

std::string ResponseEncoder::debug_string() const {
  return fmt::format("ResponseEncoder {{ response: {}, state: {}, method: {} }}", response_.debug_string(),
                     state_debug(), method_name(method_));
}

}  // namespace quil_async_h1::server
