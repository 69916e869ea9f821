#pragma once
// Tracker positions and directions: where the data of an object or chunk can be found
// and which way it moved. The tracker cache stores a position as the columns `pos`
// (TEXT) and `pos_type` (TINYINT) and a direction as `direction` (TINYINT); the codes
// and texts below are stored data and must not change.
//
//   pos_type  variant       pos text
//   0         Unknown       the text itself
//   1         Device        the device id's base58 text
//   2         File          the path
//   3         FileRange     range_begin ":" range_end ":" path   (0:1024:C:\a\b.dat)
//   4         ChunkManager  "ChunkManager"
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quil_base/base/error.h"
#include "quil_base/objects/named_object_id.h"

namespace quil_util::cache {

enum class TrackerDirection : uint8_t { Unknown = 0, From = 1, To = 2, Store = 3 };

// The name ("From"); also the diagnostic text.
std::string_view tracker_direction_name(TrackerDirection d);
// Codes 0 to 3 give their direction; any other code is logged and gives Unknown.
TrackerDirection tracker_direction_from_code(uint8_t code);
constexpr uint8_t tracker_direction_code(TrackerDirection d) { return uint8_t(d); }

// A byte range of a file.
struct PostionFileRange {
  std::string path;
  uint64_t range_begin = 0;
  uint64_t range_end = 0;

  // "begin:end:path".
  std::string to_string() const;
  // Splits at ":": the first two parts are the decimal offsets, everything after the
  // second ":" is the path (which may hold ":" itself, and may be empty). Either
  // offset unreadable, or no second part: InvalidFormat, logged.
  static quil_base::Result<PostionFileRange> decode(std::string_view text);
  // PostionFileRange { path: "...", range_begin: 0, range_end: 1024 }
  std::string debug_string() const;

  friend bool operator==(const PostionFileRange&, const PostionFileRange&) = default;
};

class TrackerPostion {
 public:
  struct Unknown {
    std::string text;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Device {
    quil_base::objects::DeviceId id;
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct File {
    std::string path;
    friend bool operator==(const File&, const File&) = default;
  };
  struct FileRange {
    PostionFileRange range;
    friend bool operator==(const FileRange&, const FileRange&) = default;
  };
  struct ChunkManager {
    friend bool operator==(const ChunkManager&, const ChunkManager&) = default;
  };
  using Value = std::variant<Unknown, Device, File, FileRange, ChunkManager>;

  TrackerPostion() = default;
  // A position is one of its variants: TrackerPostion p = TrackerPostion::ChunkManager{};
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  TrackerPostion(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value_); }

  // The (`pos` text, `pos_type` code) pair; never fails.
  std::pair<std::string, uint8_t> encode() const;
  // Codes 0, 2, 4 and unknown codes never fail (an unknown code is logged and reads
  // as Unknown with the text); code 1 fails for a text that is not a device id, code
  // 3 for a range whose offsets cannot be read, both InvalidFormat and logged.
  static quil_base::Result<TrackerPostion> decode(std::string_view pos, uint8_t pos_type);

  // Unknown("x"), Device(5aSi...), File("p"), FileRange(PostionFileRange { .. }), ChunkManager
  std::string debug_string() const;

  friend bool operator==(const TrackerPostion&, const TrackerPostion&) = default;

 private:
  Value value_ = Unknown{};
};

}  // namespace quil_util::cache
