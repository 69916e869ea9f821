/*
 * Gives the header's templates their plain steps on bytes already encoded or still to be decoded,
 * and turns file and hex failures into this library's Error.
 */
#include "quil_base/codec/helpers.h"

#include <fmt/format.h>

#include "quil_base/base/encoding.h"
#include "quil_platform/fs.h"

namespace quil_base::codec {
namespace detail {

Result<size_t> write_encoded_file(const std::filesystem::path& path, std::span<const uint8_t> data, uint32_t mode) {
  auto r = quil_platform::fs::write_file_atomic(path, data, mode);
  if (!r) return std::unexpected(Error::from_error_code(r.error()));
  return data.size();
}

Result<void> hex_into_scratch(std::string_view text, std::vector<uint8_t>& scratch) {
  // The division rounds down, so 7 characters size the scratch to 3 bytes. A failed decode still
  // leaves it resized.
  scratch.resize(text.size() / 2);
  auto r = base::hex_decode_into(text, scratch);
  if (!r) return std::unexpected(Error::from_hex(r.error().to_string()));
  return {};
}

std::string to_hex(std::span<const uint8_t> bytes) { return base::hex_encode(bytes); }

}  // namespace detail

Error not_support_at(std::string_view file, uint32_t line) {
  return Error(ErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", file, line));
}

}  // namespace quil_base::codec
