/*
 * Encodes and decodes the descriptor of a diff object: a file id directly followed by a counted
 * list of chunk ids. Encoding measures first and then writes the two parts in turn, and decoding
 * reads them in the same order, each part starting where the other ended. A failure in either part
 * is logged with the name of that part and passed on unchanged.
 */
#include "quil_base/objects/diff_content.h"

#include <fmt/format.h>

#include "quil_base/codec/collections.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/content_codec.h"

namespace quil_base::objects {
namespace {
constexpr std::string_view kLogTarget = "quil_base::objects::diff";
}

Result<size_t> DiffDescContent::raw_measure(const codec::Purpose& p) const {
  // The list's measure includes its count, so three chunk ids give 32 + the count's size + 96.
  QUIL_TRY(auto list, codec::raw_measure(diff_list, p));
  return ObjectId::kSize + list;
}

Result<codec::Region> DiffDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(auto n, raw_measure(p));
  // Checking the total up front means a region that is too short is refused before the file id is
  // written, so no half-written descriptor is left in it.
  if (buf.size() < n) return std::unexpected(raw_encode_short_buffer("DiffDescContent"));
  auto r = file_id.raw_encode(buf, p);
  if (!r) {
    QLOG_ERROR("DiffDescContent::raw_encode/file_id error:{}", r.error().to_string());
    return std::unexpected(std::move(r.error()));
  }
  auto l = codec::raw_encode(diff_list, *r, p);
  if (!l) {
    QLOG_ERROR("DiffDescContent::raw_encode/diff_list error:{}", l.error().to_string());
    return std::unexpected(std::move(l.error()));
  }
  return *l;
}

Result<codec::Decoded<DiffDescContent>> DiffDescContent::raw_decode(codec::Input buf) {
  auto id = FileId::raw_decode(buf);
  if (!id) {
    QLOG_ERROR("DiffDescContent::raw_decode/file_id error:{}", id.error().to_string());
    return std::unexpected(std::move(id.error()));
  }
  // The list starts at the input left after the file id; what follows the last chunk id is
  // returned to the caller.
  auto list = codec::raw_decode<std::vector<ChunkId>>(id->second);
  if (!list) {
    QLOG_ERROR("DiffDescContent::raw_decode/diff_list error:{}", list.error().to_string());
    return std::unexpected(std::move(list.error()));
  }
  return codec::Decoded<DiffDescContent>{DiffDescContent{id->first, std::move(list->first)}, list->second};
}

std::string DiffDescContent::debug_string() const {
  return fmt::format("DiffDescContent {{ file_id: {}, diff_list: {} }}", file_id.debug_string(),
                     debug_list(diff_list));
}

}  // namespace quil_base::objects
