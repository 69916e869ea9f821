/*
 * Reads objects out of one zip pack, either by id through the entry name or in the order of the
 * zip's entry list. open must succeed before either read, as reader_ is what both check; close
 * drops it again. Both paths end in read_entry, which unpacks the content and takes the meta
 * record from the entry's extra field. The place in the sequence is next_index_, which open and
 * close leave as it is.
 */
#include "quil_backup/object_pack/zip/reader.h"

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_platform/mapped_file.h"

namespace quil_backup::object_pack::zip {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::object_pack::zip::reader";
using quil_base::Error;
using quil_base::ErrorCode;

}  // namespace

namespace zip_reader {
namespace {

std::unexpected<Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(code, std::move(msg)));
}

}  // namespace
}  // namespace zip_reader

Result<void> ZipObjectPackReader::open() {
  // A source supplied in advance serves one open: the move leaves pending_ empty, so a later open
  // reads the file at path_.
  std::unique_ptr<ZipSource> source = std::move(pending_);
  if (!source) {
    auto file = quil_platform::RawFile::open(path_, quil_platform::RawFile::Mode::Read);
    if (!file)
      return zip_reader::fail(ErrorCode::IoError, fmt::format("open zip file failed! file={}, {}", path_.string(), file.error().message()));
    auto size = file->size();
    if (!size)
      return zip_reader::fail(ErrorCode::IoError, fmt::format("open zip file failed! file={}, {}", path_.string(), size.error().message()));
    source = std::make_unique<FileSource>(std::move(*file), *size);
  }
  auto za = ZipArchive::open(std::move(source));
  if (!za) return zip_reader::fail(ErrorCode::InvalidData, fmt::format("open zip file failed! file={}, {}", path_.string(), za.error()));
  // Reached only on success, so a failed open leaves reader_ as it was.
  reader_ = std::move(*za);
  return {};
}

void ZipObjectPackReader::close() {
  // Makes a repeated close do nothing, not even log.
  if (reader_) {
    reader_.reset();
    QLOG_INFO("will close zip file: {}", path_.string());
  }
}

// Needs reader_ set and index below the number of entries. Both callers see to this: get_data
// takes the index from find, and next_data compares it with the size.
Result<ObjectPackInnerFile> ZipObjectPackReader::read_entry(size_t index) {
  const ZipEntry& ent = reader_->entries()[index];
  auto data = reader_->read(index, kMaxEntrySize);
  if (!data) return zip_reader::fail(ErrorCode::IoError, fmt::format("read zip file failed! file={}, {}", ent.name, data.error()));
  // Content that differs in length from the size in the entry is refused, even though the read
  // itself succeeded.
  if (data->size() != ent.uncompressed_size)
    return zip_reader::fail(ErrorCode::IoError, fmt::format("read zip file but length unmatch! file={}, len={}, got={}", ent.name,
                                                ent.uncompressed_size, data->size()));
  ObjectPackInnerFile out{ObjectPackInnerFileData{std::move(*data)}, std::nullopt};
  const auto& x = ent.extra;
  // The id and the length take two bytes each, so up to 4 bytes leave no room for data. This and
  // the other extra field problems below are only logged: the entry is still returned, without
  // meta.
  if (x.size() >= 1 && x.size() <= 4) {
    QLOG_ERROR("invalid zip extra field! len={}", x.size());
  } else if (x.size() > 4) {
    // Both numbers are little-endian. For the bytes 65 6D 03 00 followed by three more, id is
    // 0x6D65, declared is 3 and x.size() - 4 is 3, so meta becomes those last three bytes.
    const uint16_t id = uint16_t(x[0] | (x[1] << 8));
    const size_t declared = size_t(x[2] | (x[3] << 8));
    if (id != kMetaExtraId) {
      QLOG_WARN("unknown zip extra field id: {}", quil_base::base::debug_bytes(x.data(), 2));
    } else if (declared != x.size() - 4) {
      // The record has to fill the whole extra field. If a second record followed it, declared
      // would be smaller than the rest and no meta would be taken.
      QLOG_ERROR("invalid zip extra data len! config={}, got={}", declared, x.size() - 4);
    } else {
      out.meta = std::vector<uint8_t>(x.begin() + 4, x.end());
    }
  }
  return out;
}

Result<std::optional<ObjectPackInnerFile>> ZipObjectPackReader::get_data(const ObjectId& id) {
  if (!reader_) return quil_base::err(ErrorCode::ErrorState, fmt::format("zip file not open! file={}", path_.string()));
  auto index = reader_->find(entry_name_of(id));
  // An id that is not in this pack is no error, which lets a caller go on to the next pack.
  if (!index) return std::optional<ObjectPackInnerFile>();
  QUIL_TRY(auto f, read_entry(*index));
  return std::optional<ObjectPackInnerFile>(std::move(f));
}

Result<std::optional<std::pair<ObjectId, ObjectPackInnerFile>>> ZipObjectPackReader::next_data() {
  using Out = std::optional<std::pair<ObjectId, ObjectPackInnerFile>>;
  if (!reader_) return quil_base::err(ErrorCode::ErrorState, fmt::format("zip file not open! file={}", path_.string()));
  // Advanced before anything can fail, so an entry with a bad name or unreadable content is
  // reported once and the next call goes on behind it.
  const uint64_t index = next_index_++;
  if (index >= reader_->entries().size()) return Out();
  const std::string& name = reader_->entries()[size_t(index)].name;
  auto text = id_text_of_entry_name(name);
  if (!text) return zip_reader::fail(ErrorCode::InvalidData, fmt::format("invalid zip inner file name! name={}", name));
  auto id = quil_base::objects::ObjectId::from_str(*text);
  // Only the base36 form names an entry.
  if (id && id->to_base36() != *text) id = quil_base::err(ErrorCode::InvalidFormat, "not the base36 text of an id");
  // Covers a text that from_str refused and one replaced just above. Both return InvalidData, and
  // the inner error appears only in the message.
  if (!id)
    return zip_reader::fail(ErrorCode::InvalidData, fmt::format("invalid zip inner file name! name={}, id36={}, {}", name, *text,
                                                    id.error().to_string()));
  QUIL_TRY(auto f, read_entry(size_t(index)));
  return Out(std::in_place, *id, std::move(f));
}

}  // namespace quil_backup::object_pack::zip
