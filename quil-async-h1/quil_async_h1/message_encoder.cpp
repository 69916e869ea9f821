#include "quil_async_h1/message_encoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quil_async_h1 {

void MessageEncoder::start_body() {
  std::optional<Body> body = take_body_for_sending();
  if (!body) {
    state_ = EncoderState::End;
    return;
  }
  state_ = EncoderState::Body;
  if (body->len()) {
    body_kind_ = BodyEncoder::Fixed;
    fixed_ = std::move(*body);
  } else {
    body_kind_ = BodyEncoder::Chunked;
    chunked_.emplace(std::move(*body));
  }
}

asio::awaitable<IoResult<size_t>> MessageEncoder::read_message(std::span<uint8_t> buf) {
  for (;;) {
    switch (state_) {
      case EncoderState::Start: {
        auto head = build_head();
        if (!head) co_return std::unexpected(std::move(head.error()));
        head_ = std::move(*head);
        pos_ = 0;
        state_ = EncoderState::Head;
        break;
      }
      case EncoderState::Head: {
        size_t n = std::min(head_.size() - pos_, buf.size());
        std::memcpy(buf.data(), head_.data() + pos_, n);
        pos_ += n;
        if (pos_ == head_.size()) {
          head_ = std::string();
          start_body();
          // Body bytes held in memory go out with the end of the head, so a small
          // response is one write.
          if (n > 0 && n < buf.size() && body_kind_ == BodyEncoder::Fixed && fixed_.in_memory()) {
            auto rest = fixed_.memory_remaining();
            size_t m = std::min(rest.size(), buf.size() - n);
            std::memcpy(buf.data() + n, rest.data(), m);
            fixed_.advance_memory(m);
            n += m;
            if (fixed_.memory_remaining().empty()) state_ = EncoderState::End;
          }
        }
        if (n > 0) co_return n;
        break;
      }
      case EncoderState::Body: {
        IoResult<size_t> r = size_t(0);
        if (body_kind_ == BodyEncoder::Fixed) r = co_await fixed_.read(buf);
        else r = co_await chunked_->read(buf);
        if (!r || *r > 0) co_return r;
        state_ = EncoderState::End;
        break;
      }
      case EncoderState::End:
        co_return size_t(0);
    }
  }
}

std::string MessageEncoder::state_debug() const {
  switch (state_) {
    case EncoderState::Start: return "Start";
    case EncoderState::Head: return "Head";
    case EncoderState::Body: return body_kind_ == BodyEncoder::Fixed ? "Body(Fixed)" : "Body(Chunked)";
    case EncoderState::End: return "End";
  }
  return "End";
}

void append_header_lines(std::string& out, const Headers& headers, bool host_first) {
  std::vector<const Headers::Entry*> entries;
  entries.reserve(headers.size());
  for (const auto& e : headers) entries.push_back(&e);
  auto key = [host_first](const Headers::Entry* e) -> std::string_view {
    return host_first && e->name == "host" ? std::string_view("0") : std::string_view(e->name);
  };
  std::sort(entries.begin(), entries.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
  for (const auto* e : entries) {
    for (const auto& v : e->values) {
      out += e->name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
}

}  // namespace quil_async_h1
