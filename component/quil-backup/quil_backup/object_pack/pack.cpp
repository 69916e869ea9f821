/*
 * Holds what pack readers share: gathering entry data into a buffer, translating between ids and
 * entry names, checking names, and building a reader. entry_name_of and id_text_of_entry_name are
 * inverses and must change together, since lookup by id uses the first and enumeration the second.
 */
#include "quil_backup/object_pack/pack.h"

#include "quil_backup/object_pack/aes.h"
#include "quil_backup/object_pack/zip/reader.h"
#include "quil_base/log/log.h"
#include "quil_noc/blob/path_rule.h"

namespace quil_backup::object_pack {
namespace {
constexpr std::string_view kLogTarget = "quil_backup::object_pack::pack";
}  // namespace

Result<std::vector<uint8_t>> ObjectPackInnerFileData::into_buffer() && {
  if (auto* b = std::get_if<std::vector<uint8_t>>(&value)) return std::move(*b);
  auto& stream = std::get<std::unique_ptr<ByteStream>>(value);
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  for (;;) {
    auto n = stream->read(buf);
    if (!n) {
      std::string msg = fmt::format("read stream to buffer failed! {}", n.error().to_string());
      QLOG_ERROR("{}", msg);
      return quil_base::err(quil_base::ErrorCode::IoError, std::move(msg));
    }
    if (*n == 0) break;
    // Checked before the insert, so out never grows past the limit; a stream of exactly
    // kMaxEntrySize bytes still passes.
    if (out.size() + *n > kMaxEntrySize) {
      std::string msg = fmt::format("read stream to buffer failed! more than {} bytes", kMaxEntrySize);
      QLOG_ERROR("{}", msg);
      return quil_base::err(quil_base::ErrorCode::IoError, std::move(msg));
    }
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

std::string entry_name_of(const ObjectId& id) {
  const std::string t = id.to_base36();
  std::string a = t.substr(t.size() - 3);
  // With "con" as a reserved word, the text "abc123con" becomes "con_/abc123". The suffix is added
  // after the split, so the rest of the name is not affected.
  if (quil_noc::blob::is_reserved_word(a)) a += "_";
  return a + "/" + t.substr(0, t.size() - 3);
}

std::optional<std::string> id_text_of_entry_name(std::string_view name) {
  const size_t slash = name.find('/');
  // Names with no slash or with a second one are refused, so "a/b/c" gives none.
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view a = name.substr(0, slash);
  while (!a.empty() && a.back() == '_') a.remove_suffix(1);
  // Puts the parts back in id order: "con_/abc123" gives "abc123con". Dropping "_" loses nothing
  // of the id, as base36 has no such character. Whether the text is a valid id is left to the
  // caller.
  return std::string(name.substr(slash + 1)) + std::string(a);
}

bool is_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    // Cuts out one part per round, the last one running to the end: "p/q.zip" is tested as "p" and
    // then "q.zip". One refused part refuses the whole name.
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!quil_noc::blob::is_plain_component(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::unique_ptr<ObjectPackReader> ObjectPackFactory::create_reader(const std::filesystem::path& path,
                                                                   const std::optional<AesKey>& key) {
  auto zip = std::make_unique<zip::ZipObjectPackReader>(path);
  if (!key) return zip;
  return std::make_unique<AesObjectPackReader>(*key, std::move(zip));
}

}  // namespace quil_backup::object_pack
