/*
 * Reads and writes the index of a backup archive, turning JSON into typed structures and back,
 * with a debug text beside it. Loading takes the file named "index" under the archive root, with a
 * size limit, checks that it is UTF-8 and parses it in one pass that converts the long pack lists
 * entry by entry; the remaining fields are then read from the small tree that is left. The readers
 * return plain error strings, and load turns these into logged errors with a code. The archive
 * meta is kept in the index as untyped JSON and has its own typed conversion in both directions.
 * Field and enum tables tie the two directions together by position.
 */
#include "quil_backup/archive/index.h"

#include <array>

#include "quil_backup/archive/json_reader.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_platform/mapped_file.h"

namespace quil_backup::archive {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::archive::index";
using json::JValue;
using json::RResult;
using quil_base::Error;
using quil_base::ErrorCode;

}  // namespace

namespace archive_index {
namespace {

// The position of a name is the number of its enumerator: read_enum yields the position, which is
// cast to the enum, and name_of goes the other way. "Uni" is at 1 and so becomes
// ObjectBackupStrategy(1). A change to one of the enums needs the same change here.
constexpr std::array<std::string_view, 1> kFormatNames{"Zip"};
constexpr std::array<std::string_view, 2> kStrategyNames{"State", "Uni"};
constexpr std::array<std::string_view, 2> kCryptoNames{"None", "AES"};
constexpr std::array<std::string_view, 2> kKeyDataNames{"File", "Dir"};

// Evaluates expr, returns its error from the enclosing function, or moves its value into var,
// which may be a new declaration or an existing object. It expands to several statements, so it
// cannot be the body of an if without braces. The temporary is named after the line, so there can
// be one use per line.
#define TRY_R(var, expr)                                       \
  auto QUIL_TRY_CONCAT(r_, __LINE__) = (expr);                 \
  if (!QUIL_TRY_CONCAT(r_, __LINE__))                          \
    return std::unexpected(std::move(QUIL_TRY_CONCAT(r_, __LINE__).error())); \
  var = std::move(*QUIL_TRY_CONCAT(r_, __LINE__))

// Entry i of the result belongs to fields[i], which is why the readers below index it by number.
// Sharing N makes a field table and a required table of different lengths a compile error.
template <size_t N>
RResult<std::vector<const JValue*>> record(const JValue& v, std::string_view name,
                                           const std::array<std::string_view, N>& fields,
                                           const std::array<bool, N>& required) {
  return json::read_record(v, name, fields, required);
}

template <size_t N>
std::array<bool, N> all_required() {
  std::array<bool, N> r;
  r.fill(true);
  return r;
}

// Decodes each sequence in full, since checking the bit patterns alone would let through overlong
// forms and surrogates. Empty text passes.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    // The high bits of the lead byte give the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
    // continuation byte in this place, such as 0x80, matches none of them and gives 0, which is
    // refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. E2 82 AC
    // gives 0x2, then 0x82, then 0x20AC.
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      uint8_t cc = uint8_t(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses a code point written with more bytes than it needs (C0 AF decodes to 0x2F, below
    // 0x80), values above 0x10FFFF, and the surrogate range D800 to DFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

RResult<HashValue> read_hash(const JValue& v) {
  TRY_R(auto s, json::read_string(v));
  auto h = HashValue::from_str(s);
  if (!h) return std::unexpected(fmt::format("invalid string value: {}, {}", s, h.error().to_string()));
  return *h;
}

RResult<ObjectPackFileInfo> read_pack_info(const JValue& v) {
  // The numbers used on r below are positions in this table, so a new or moved field must be
  // changed in both places. The other record readers follow the same pattern.
  static constexpr std::array<std::string_view, 4> f{"name", "hash", "file_len", "data_len"};
  TRY_R(auto r, record(v, "ObjectPackFileInfo", f, all_required<4>()));
  ObjectPackFileInfo out;
  TRY_R(out.name, json::read_string(*r[0]));
  TRY_R(out.hash, read_hash(*r[1]));
  TRY_R(out.file_len, json::read_u64(*r[2]));
  TRY_R(out.data_len, json::read_u64(*r[3]));
  return out;
}

RResult<std::vector<ObjectPackFileInfo>> read_pack_list(const JValue& v) {
  // An empty array is accepted and gives an empty list; null or another kind is an error. One bad
  // entry fails the whole list.
  if (v.kind != JValue::Kind::Array)
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::unexpected_text(v)));
  std::vector<ObjectPackFileInfo> out;
  for (const auto& e : v.items) {
    TRY_R(auto info, read_pack_info(e));
    out.push_back(std::move(info));
  }
  return out;
}

RResult<std::optional<std::string>> read_opt_string(const JValue* v) {
  // Tested before the pointer is followed. An unset string is written as null by to_json, and this
  // is how it becomes unset again.
  if (json::is_none(v)) return std::optional<std::string>();
  TRY_R(auto s, json::read_string(*v));
  return std::optional<std::string>(std::move(s));
}

// The order is relied on in several places: the required flags and r[...] in read_index, the
// streamed flags in from_json_text, and the two constants below.
constexpr std::array<std::string_view, 12> kIndexFields{"id",       "time",         "format",      "strategy",
                                                       "device_id", "owner",       "crypto",      "en_device_id",
                                                       "data_folder", "object_files", "chunk_files", "meta"};
// The two positions must stay next to each other: field - kObjectFiles is used as the slot in a
// two-element array, 0 for object files and 1 for chunk files.
constexpr size_t kObjectFiles = 9, kChunkFiles = 10;

// The index from its record; the two pack lists may have been read while the text was
// streamed (`streamed`), with the first error of each.
RResult<ObjectArchiveIndex> read_index(const JValue& v, const json::StreamedRecord* streamed,
                                       std::array<std::vector<ObjectPackFileInfo>, 2>* lists) {
  // The four optional fields are owner, en_device_id, data_folder and meta. The fields are
  // converted in table order, so when several are bad the error names the first of them. If
  // streamed is given, lists must be given too.
  static constexpr std::array<bool, 12> req{true, true, true, true, true, false, true, false, false, true, true, false};
  TRY_R(auto r, record(v, "ObjectArchiveIndex", kIndexFields, req));
  ObjectArchiveIndex out;
  TRY_R(out.id, json::read_string(*r[0]));
  TRY_R(out.time, json::read_string(*r[1]));
  TRY_R(auto fmt_i, json::read_enum(*r[2], kFormatNames));
  out.format = ObjectPackFormat(fmt_i);
  TRY_R(auto st, json::read_enum(*r[3], kStrategyNames));
  out.strategy = ObjectBackupStrategy(st);
  {
    TRY_R(auto s, json::read_string(*r[4]));
    // Parsed as a DeviceId so that an id of another type can be refused, though the index stores
    // it as a general object id. The owner below is parsed as any object id.
    auto id = quil_base::objects::DeviceId::from_str(s);
    if (!id) return std::unexpected(fmt::format("invalid string value: {}, {}", s, id.error().to_string()));
    out.device_id = id->object_id();
  }
  if (!json::is_none(r[5])) {
    TRY_R(auto s, json::read_string(*r[5]));
    auto id = ObjectId::from_str(s);
    if (!id) return std::unexpected(id.error().to_string());
    out.owner = *id;
  }
  TRY_R(auto cr, json::read_enum(*r[6], kCryptoNames));
  out.crypto = ObjectArchiveCryptoMode(cr);
  TRY_R(out.en_device_id, read_opt_string(r[7]));
  TRY_R(out.data_folder, read_opt_string(r[8]));
  for (size_t field : {kObjectFiles, kChunkFiles}) {
    auto& list = field == kObjectFiles ? out.object_files : out.chunk_files;
    if (streamed && streamed->streamed[field]) {
      // An error met during streaming is held back until its field's turn. A fault in an earlier
      // field is therefore reported first, even if it stands later in the text.
      if (streamed->stream_errors[field]) return std::unexpected(*streamed->stream_errors[field]);
      // The list is moved out, so the caller's array must not be read afterwards.
      list = std::move((*lists)[field - kObjectFiles]);
      continue;
    }
    TRY_R(list, read_pack_list(*r[field]));
  }
  // Kept as untyped JSON and not checked against ObjectArchiveMeta here, so an index with a
  // different meta still loads; ObjectArchiveMeta::from_json does the typed reading.
  if (!json::is_none(r[11])) out.meta = json::to_nlohmann(*r[11]);
  return out;
}

RResult<ObjectArchiveDataMeta> read_data_meta(const JValue& v) {
  static constexpr std::array<std::string_view, 2> f{"count", "bytes"};
  TRY_R(auto r, record(v, "ObjectArchiveDataMeta", f, all_required<2>()));
  ObjectArchiveDataMeta out;
  TRY_R(out.count, json::read_u64(*r[0]));
  TRY_R(out.bytes, json::read_u64(*r[1]));
  return out;
}

RResult<ObjectArchiveDataMetas> read_data_metas(const JValue& v) {
  static constexpr std::array<std::string_view, 2> f{"objects", "chunks"};
  TRY_R(auto r, record(v, "ObjectArchiveDataMetas", f, all_required<2>()));
  ObjectArchiveDataMetas out;
  TRY_R(out.objects, read_data_meta(*r[0]));
  TRY_R(out.chunks, read_data_meta(*r[1]));
  return out;
}

RResult<ObjectArchiveMeta> read_meta(const JValue& v) {
  static constexpr std::array<std::string_view, 2> f{"object", "key_data"};
  TRY_R(auto r, record(v, "ObjectArchiveMeta", f, all_required<2>()));
  ObjectArchiveMeta out;
  static constexpr std::array<std::string_view, 1> fu{"meta"};
  // The object part is nested: "object" holds a record whose one field "meta" holds the series of
  // data, missing and error. The outer levels carry nothing else, but they are checked like any
  // record.
  TRY_R(auto ru, record(*r[0], "ObjectArchiveUniMeta", fu, all_required<1>()));
  static constexpr std::array<std::string_view, 3> fs{"data", "missing", "error"};
  TRY_R(auto rs, record(*ru[0], "ObjectArchiveDataSeriesMeta", fs, all_required<3>()));
  TRY_R(out.object.meta.data, read_data_metas(*rs[0]));
  TRY_R(out.object.meta.missing, read_data_metas(*rs[1]));
  TRY_R(out.object.meta.error, read_data_metas(*rs[2]));
  if (r[1]->kind != JValue::Kind::Array)
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::unexpected_text(*r[1])));
  static constexpr std::array<std::string_view, 3> fk{"local_path", "data_type", "chunk_id"};
  for (const auto& e : r[1]->items) {
    TRY_R(auto rk, record(e, "KeyDataMeta", fk, all_required<3>()));
    KeyDataMeta k;
    TRY_R(k.local_path, json::read_string(*rk[0]));
    TRY_R(auto t, json::read_enum(*rk[1], kKeyDataNames));
    k.data_type = KeyDataType(t);
    TRY_R(auto s, json::read_string(*rk[2]));
    auto id = ChunkId::from_str(s);
    if (!id) return std::unexpected(fmt::format("invalid string value: {}, {}", s, id.error().to_string()));
    k.chunk_id = *id;
    out.key_data.push_back(std::move(k));
  }
  return out;
}

// ordered_json writes keys in the order they were added, so the order of these assignments is the
// order in the file.
nlohmann::ordered_json pack_json(const ObjectPackFileInfo& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["hash"] = p.hash.to_string();
  j["file_len"] = p.file_len;
  j["data_len"] = p.data_len;
  return j;
}

nlohmann::ordered_json opt_json(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

std::string opt_debug(const std::optional<std::string>& s) {
  return s ? quil_base::base::some(quil_base::base::debug_str(*s)) : std::string(quil_base::base::kNone);
}

// Writes the entries in a struct-literal style; the doubled braces in the format are how fmt
// prints a single one.
std::string pack_list_debug(const std::vector<ObjectPackFileInfo>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("ObjectPackFileInfo {{ name: {}, hash: {}, file_len: {}, data_len: {} }}",
                       quil_base::base::debug_str(l[i].name), l[i].hash.to_string(), l[i].file_len, l[i].data_len);
  }
  return out + "]";
}

}  // namespace
}  // namespace archive_index

// The lookup has no range check, here and in the three overloads below: the value must be one of
// the named enumerators.
std::string_view name_of(ObjectPackFormat v) { return archive_index::kFormatNames[size_t(v)]; }
std::string_view name_of(ObjectBackupStrategy v) { return archive_index::kStrategyNames[size_t(v)]; }
std::string_view name_of(ObjectArchiveCryptoMode v) { return archive_index::kCryptoNames[size_t(v)]; }
std::string_view name_of(KeyDataType v) { return archive_index::kKeyDataNames[size_t(v)]; }

std::expected<ObjectArchiveIndex, std::string> ObjectArchiveIndex::from_json_text(std::string_view text) {
  // The pack lists (the bulk of an index) are read entry by entry as the text streams
  // by, keys that name no field are skipped unread, and the trees kept of the other
  // fields (the meta value among them) may take about the text's size: an index of many
  // tiny values (a long array of zeros) is refused before it takes more.
  std::array<std::vector<ObjectPackFileInfo>, 2> lists;
  // True at positions 9 and 10, the two pack lists. Those are delivered through plan.element and
  // the rest is kept as a tree.
  static constexpr std::array<bool, 12> streamed{false, false, false, false, false, false,
                                                 false, false, false, true,  true,  false};
  json::RecordPlan plan;
  plan.fields = archive_index::kIndexFields;
  plan.streamed = streamed;
  // Called during parse_record for one list entry at a time. A returned string is the error for
  // that entry, nullopt means it was taken. It holds lists by reference, which is fine as the
  // parse ends before this function returns.
  plan.element = [&lists](size_t field, JValue element) -> std::optional<std::string> {
    auto info = archive_index::read_pack_info(element);
    if (!info) return std::move(info.error());
    lists[field - archive_index::kObjectFiles].push_back(std::move(*info));
    return std::nullopt;
  };
  // The limit for the kept trees grows with the text, plus a fixed slack so that a very short text
  // is not held to almost nothing.
  auto read = json::parse_record(text, plan, kIndexTreeFactor * text.size() + kIndexTreeSlack);
  if (!read) return std::unexpected(std::move(read.error()));
  // A record may also arrive as an array of values, without keys. It must then have exactly as
  // many values as there are fields, so 11 or 13 are refused where 12 are expected.
  if (read->record.kind == JValue::Kind::Array && read->values != archive_index::kIndexFields.size())
    return std::unexpected(json::record_length_error(read->values, "ObjectArchiveIndex", archive_index::kIndexFields.size()));
  return archive_index::read_index(read->record, &*read, &lists);
}

Result<ObjectArchiveIndex> ObjectArchiveIndex::load(const std::filesystem::path& root) {
  // The size limit keeps a huge or wrong file from being read in full.
  const auto path = root / "index";
  std::string io_why;
  auto bytes = quil_platform::read_file_limited(path, kMaxIndexFile);
  // The text is read where it lies, never copied whole.
  std::string_view text;
  // Both ways to fail, a read error and text that is not UTF-8, fill io_why, and an empty io_why
  // means success. They share one message and the IoError code, while a file that reads well but
  // does not parse gives InvalidData. The view points into bytes, which must stay alive until the
  // end of the function.
  if (!bytes) {
    io_why = bytes.error().message();
  } else {
    text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!archive_index::valid_utf8(text)) io_why = "stream did not contain valid UTF-8";
  }
  if (!io_why.empty()) {
    std::string msg = fmt::format("load index info from file failed! file={}, {}", path.string(), io_why);
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::IoError, std::move(msg));
  }
  auto index = from_json_text(text);
  if (!index) {
    // The content is quoted up to a bound: the message goes to the log and into every
    // status read, and an index can be megabytes long.
    std::string content = text.size() <= kQuotedIndexContent
                              ? std::string(text)
                              : fmt::format("{}... ({} bytes)", text.substr(0, kQuotedIndexContent), text.size());
    std::string msg =
        fmt::format("invalid index info format! file={}, content={}, {}", path.string(), content, index.error());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidData, std::move(msg));
  }
  QLOG_DEBUG("load backup archive index: file={}, {}", path.string(), text);
  return std::move(*index);
}

nlohmann::ordered_json ObjectArchiveIndex::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["time"] = time;
  j["format"] = name_of(format);
  j["strategy"] = name_of(strategy);
  j["device_id"] = device_id.to_string();
  j["owner"] = owner ? nlohmann::ordered_json(owner->to_string()) : nlohmann::ordered_json(nullptr);
  j["crypto"] = name_of(crypto);
  j["en_device_id"] = archive_index::opt_json(en_device_id);
  j["data_folder"] = archive_index::opt_json(data_folder);
  // Set to an array explicitly: an untouched value is null, so an empty list would be written as
  // null, which read_pack_list refuses.
  j["object_files"] = nlohmann::ordered_json::array();
  for (const auto& p : object_files) j["object_files"].push_back(archive_index::pack_json(p));
  j["chunk_files"] = nlohmann::ordered_json::array();
  for (const auto& p : chunk_files) j["chunk_files"].push_back(archive_index::pack_json(p));
  // The stored meta is a sorted-key tree: parsing its text keeps that order.
  j["meta"] = meta ? nlohmann::ordered_json::parse(meta->dump()) : nlohmann::ordered_json(nullptr);
  return j;
}

// For logs and messages, not for reading back: strings are quoted and optional values are shown as
// some or none.
std::string ObjectArchiveIndex::debug_string() const {
  using quil_base::base::debug_str;
  return fmt::format(
      "ObjectArchiveIndex {{ id: {}, time: {}, format: {}, strategy: {}, device_id: {}, owner: {}, crypto: {}, "
      "en_device_id: {}, data_folder: {}, object_files: {}, chunk_files: {}, meta: {} }}",
      debug_str(id), debug_str(time), name_of(format), name_of(strategy), device_id.to_string(),
      owner ? quil_base::base::some(owner->to_string()) : std::string(quil_base::base::kNone), name_of(crypto),
      archive_index::opt_debug(en_device_id), archive_index::opt_debug(data_folder), archive_index::pack_list_debug(object_files), archive_index::pack_list_debug(chunk_files),
      meta ? quil_base::base::some(meta->dump()) : std::string(quil_base::base::kNone));
}

std::expected<ObjectArchiveMeta, std::string> ObjectArchiveMeta::from_json(const nlohmann::json& v) {
  // Converted to the parser's own tree first, so a meta held as nlohmann JSON goes through the
  // same strict readers as the index.
  return archive_index::read_meta(json::from_nlohmann(v));
}

// The reverse of read_meta: key names and nesting must match the tables there, or a written meta
// could not be read again.
nlohmann::ordered_json ObjectArchiveMeta::to_json() const {
  auto dm = [](const ObjectArchiveDataMeta& m) {
    nlohmann::ordered_json j;
    j["count"] = m.count;
    j["bytes"] = m.bytes;
    return j;
  };
  auto dms = [&](const ObjectArchiveDataMetas& m) {
    nlohmann::ordered_json j;
    j["objects"] = dm(m.objects);
    j["chunks"] = dm(m.chunks);
    return j;
  };
  nlohmann::ordered_json series;
  series["data"] = dms(object.meta.data);
  series["missing"] = dms(object.meta.missing);
  series["error"] = dms(object.meta.error);
  nlohmann::ordered_json j;
  // Indexing a missing key creates it, so this one line builds both outer levels.
  j["object"]["meta"] = series;
  // An explicit array for the same reason as in the index: with no key data, null would be written
  // and read_meta would refuse it.
  j["key_data"] = nlohmann::ordered_json::array();
  for (const auto& k : key_data) {
    nlohmann::ordered_json e;
    e["local_path"] = k.local_path;
    e["data_type"] = name_of(k.data_type);
    e["chunk_id"] = k.chunk_id.to_string();
    j["key_data"].push_back(e);
  }
  return j;
}

}  // namespace quil_backup::archive
