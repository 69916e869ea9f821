#include "quil_async_h1/message_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace quil_async_h1 {

IoResult<void> MessageEncoder::build_head_into(std::string& out) {
  auto head = build_head();
  if (!head) return std::unexpected(std::move(head.error()));
  out = std::move(*head);
  return {};
}

IoResult<void> MessageEncoder::make_head() {
  head_->clear();
  auto built = build_head_into(*head_);
  if (!built) return built;
  pos_ = 0;
  state_ = EncoderState::Head;
  return {};
}

IoResult<std::optional<std::array<std::span<const uint8_t>, 2>>> MessageEncoder::take_in_memory() {
  using Parts = std::array<std::span<const uint8_t>, 2>;
  if (state_ == EncoderState::Start) {
    auto built = make_head();
    if (!built) return std::unexpected(std::move(built.error()));
  }
  if (state_ != EncoderState::Head || pos_ != 0 || taken_) return std::nullopt;
  std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(head_->data()), head_->size());
  std::optional<Body> body = take_body_for_sending();
  if (!body) {
    pos_ = head_->size();
    state_ = EncoderState::End;
    return Parts{head, {}};
  }
  if (!body->len() || !body->in_memory()) {
    taken_ = std::move(body);
    return std::nullopt;
  }
  pos_ = head_->size();
  body_kind_ = BodyEncoder::Fixed;
  fixed_ = std::move(*body);
  state_ = EncoderState::End;
  auto bytes = fixed_.memory_remaining();
  // A body never yields more than its declared length.
  if (bytes.size() > *fixed_.len()) bytes = bytes.first(size_t(*fixed_.len()));
  if (bytes.size() <= kJoinedBodyLimit) {
    // A small body follows its head in the head's buffer: the message is one write, so
    // a stream that sends each write on its own (a transport stream's package) sends it
    // whole at once.
    head_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    pos_ = head_->size();
    return Parts{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head_->data()), head_->size()), {}};
  }
  return Parts{head, bytes};
}

void MessageEncoder::start_body() {
  std::optional<Body> body = taken_ ? std::move(taken_) : take_body_for_sending();
  taken_.reset();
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
        auto built = make_head();
        if (!built) co_return std::unexpected(std::move(built.error()));
        break;
      }
      case EncoderState::Head: {
        size_t n = std::min(head_->size() - pos_, buf.size());
        std::memcpy(buf.data(), head_->data() + pos_, n);
        pos_ += n;
        if (pos_ == head_->size()) {
          if (head_ == &own_head_) own_head_ = std::string();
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
  append_header_lines(out, headers, host_first, {});
}

void append_header_lines(std::string& out, const Headers& headers, bool host_first,
                         std::span<const std::pair<std::string_view, std::string_view>> extra) {
  struct Line {
    std::string_view key;  // what sorts
    std::string_view name;
    const HeaderValues* values;  // or one extra value
    std::string_view value;
  };
  // The usual head has a handful of fields: sort them on the stack, in room left unset
  // (each line used is set before it is read).
  constexpr size_t kInline = 24;
  union Room {
    Room() {}
    Line lines[kInline];
  } room;
  std::vector<Line> heap_lines;
  const size_t count = headers.size() + extra.size();
  std::span<Line> lines;
  if (count <= kInline) {
    lines = std::span<Line>(room.lines, count);
  } else {
    heap_lines.resize(count);
    lines = heap_lines;
  }
  size_t i = 0;
  size_t bytes = 0;
  for (const auto& e : headers) {
    std::string_view key = host_first && e.name == "host" ? std::string_view("0") : std::string_view(e.name);
    lines[i++] = Line{key, e.name, &e.values, {}};
    for (const auto& v : e.values) bytes += e.name.size() + v.size() + 4;
  }
  for (const auto& [name, value] : extra) {
    lines[i++] = Line{name, name, nullptr, value};
    bytes += name.size() + value.size() + 4;
  }
  // Names are unique, so the order is total. The usual few lines are sorted in place.
  auto before = [](const Line& a, const Line& b) { return a.key < b.key; };
  if (count > kInline) {
    std::sort(lines.begin(), lines.end(), before);
  } else {
    for (size_t k = 1; k < count; ++k) {
      const Line l = lines[k];
      size_t j = k;
      for (; j > 0 && before(l, lines[j - 1]); --j) lines[j] = lines[j - 1];
      lines[j] = l;
    }
  }
  // Written through a pointer into room made once.
  const size_t at = out.size();
  out.resize(at + bytes);
  char* p = out.data() + at;
  auto put = [&p](std::string_view name, std::string_view value) {
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p++ = '\n';
  };
  for (const Line& l : lines) {
    if (!l.values) {
      put(l.name, l.value);
      continue;
    }
    for (const auto& v : *l.values) put(l.name, v);
  }
}

}  // namespace quil_async_h1
