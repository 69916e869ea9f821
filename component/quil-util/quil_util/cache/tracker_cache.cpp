#include "quil_util/cache/tracker_cache.h"
#include "quil_base/base/overloaded.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_util::cache {
namespace {

constexpr std::string_view kLogTarget = "quil_util::cache::tracker_cache";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
namespace dt = quil_base::base;
using quil_base::base::Overloaded;

}  // namespace

namespace cache_tracker_cache {
namespace {

constexpr std::string_view kChunkManagerText = "ChunkManager";

std::unexpected<Error> invalid_format(std::string msg) {
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(ErrorCode::InvalidFormat, std::move(msg)));
}

}  // namespace
}  // namespace cache_tracker_cache

std::string_view tracker_direction_name(TrackerDirection d) {
  switch (d) {
    case TrackerDirection::Unknown: return "Unknown";
    case TrackerDirection::From: return "From";
    case TrackerDirection::To: return "To";
    case TrackerDirection::Store: return "Store";
  }
  return "Unknown";
}

TrackerDirection tracker_direction_from_code(uint8_t code) {
  if (code <= 3) return TrackerDirection(code);
  std::string why = fmt::format("unknown variant `{}` for enum quil_util::cache::tracker_cache::TrackerDirection", code);
  QLOG_ERROR("unknown TrackerDirection code: {} {}", code, why);
  return TrackerDirection::Unknown;
}

std::string PostionFileRange::to_string() const { return fmt::format("{}:{}:{}", range_begin, range_end, path); }

std::string PostionFileRange::debug_string() const {
  return fmt::format("PostionFileRange {{ path: {}, range_begin: {}, range_end: {} }}", dt::debug_str(path),
                     range_begin, range_end);
}

Result<PostionFileRange> PostionFileRange::decode(std::string_view text) {
  size_t first = text.find(':');
  std::string_view begin_text = text.substr(0, first);
  auto begin = dt::parse_int<uint64_t>(begin_text);
  if (!begin)
    return cache_tracker_cache::invalid_format(
        fmt::format("invalid range_begin string: {}, {}", begin_text, dt::parse_int_message(begin.error())));
  if (first == std::string_view::npos)
    return cache_tracker_cache::invalid_format(fmt::format("invalid range string: {}, range_end is missing", text));

  std::string_view rest = text.substr(first + 1);
  size_t second = rest.find(':');
  std::string_view end_text = rest.substr(0, second);
  auto end = dt::parse_int<uint64_t>(end_text);
  if (!end)
    return cache_tracker_cache::invalid_format(
        fmt::format("invalid range_end string: {}, {}", end_text, dt::parse_int_message(end.error())));

  PostionFileRange r;
  r.range_begin = *begin;
  r.range_end = *end;
  if (second != std::string_view::npos) r.path = std::string(rest.substr(second + 1));
  return r;
}

std::pair<std::string, uint8_t> TrackerPostion::encode() const {
  return std::visit(Overloaded{
                        [](const Unknown& v) { return std::pair<std::string, uint8_t>(v.text, 0); },
                        [](const Device& v) { return std::pair<std::string, uint8_t>(v.id.to_string(), 1); },
                        [](const File& v) { return std::pair<std::string, uint8_t>(v.path, 2); },
                        [](const FileRange& v) { return std::pair<std::string, uint8_t>(v.range.to_string(), 3); },
                        [](const ChunkManager&) { return std::pair<std::string, uint8_t>(cache_tracker_cache::kChunkManagerText, 4); },
                    },
                    value_);
}

Result<TrackerPostion> TrackerPostion::decode(std::string_view pos, uint8_t pos_type) {
  switch (pos_type) {
    case 0:
      return TrackerPostion(Unknown{std::string(pos)});
    case 1: {
      auto id = quil_base::objects::DeviceId::from_str(pos);
      if (!id) return cache_tracker_cache::invalid_format(fmt::format("invalid device_id string: {}, {}", pos, id.error().to_string()));
      return TrackerPostion(Device{*id});
    }
    case 2:
      return TrackerPostion(File{std::string(pos)});
    case 3: {
      QUIL_TRY(auto range, PostionFileRange::decode(pos));
      return TrackerPostion(FileRange{std::move(range)});
    }
    case 4:
      return TrackerPostion(ChunkManager{});
    default:
      QLOG_ERROR("unknown TrackerPostion code: {}", pos_type);
      return TrackerPostion(Unknown{std::string(pos)});
  }
}

std::string TrackerPostion::debug_string() const {
  return std::visit(Overloaded{
                        [](const Unknown& v) { return fmt::format("Unknown({})", dt::debug_str(v.text)); },
                        [](const Device& v) { return fmt::format("Device({})", v.id.debug_string()); },
                        [](const File& v) { return fmt::format("File({})", dt::debug_str(v.path)); },
                        [](const FileRange& v) { return fmt::format("FileRange({})", v.range.debug_string()); },
                        [](const ChunkManager&) { return std::string(cache_tracker_cache::kChunkManagerText); },
                    },
                    value_);
}

}  // namespace quil_util::cache
