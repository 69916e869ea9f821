#include "quil_base/objects/proto/standard_objects.h"

#include <fmt/format.h>

namespace quil_base::objects::proto {
namespace {

using namespace codec::protobuf;

}  // namespace

namespace proto_standard_objects {
namespace {

size_t repeated_bytes_size(uint32_t field, const ByteList& list) {
  size_t n = 0;
  for (const auto& e : list) n += length_delimited_field_size(field, e.size());
  return n;
}
void write_repeated_bytes(Writer& w, uint32_t field, const ByteList& list) {
  for (const auto& e : list) w.bytes_field(field, e);
}
template <class M>
size_t repeated_message_size(uint32_t field, const std::vector<M>& list) {
  size_t n = 0;
  for (const auto& e : list) n += length_delimited_field_size(field, e.byte_size());
  return n;
}

// Appends one occurrence of a repeated bytes field.
WireResult<bool> append_bytes(ByteList& list, const Field& f, std::string_view name) {
  auto b = read_bytes(f, name);
  if (!b) return std::unexpected(std::move(b.error()));
  list.push_back(std::move(*b));
  return true;
}
template <class M>
WireResult<bool> append_message(std::vector<M>& list, const Field& f, std::string_view name) {
  auto m = read_message<M>(f, name);
  if (!m) return std::unexpected(std::move(m.error()));
  list.push_back(std::move(*m));
  return true;
}
// Assigns a field that may occur once; its last occurrence wins.
template <class T, class Read>
WireResult<bool> assign(T& slot, Read&& read) {
  auto v = read();
  if (!v) return std::unexpected(std::move(v.error()));
  slot = std::move(*v);
  return true;
}

size_t text_size(uint32_t field, const std::string& s) { return length_delimited_field_size(field, s.size()); }

}  // namespace
}  // namespace proto_standard_objects

// ---- DeviceBodyContentMessage ----

size_t DeviceBodyContentMessage::byte_size() const {
  size_t n = proto_standard_objects::repeated_bytes_size(1, endpoints) + proto_standard_objects::repeated_bytes_size(2, sn_list) +
             proto_standard_objects::repeated_bytes_size(3, passive_pn_list);
  if (name) n += proto_standard_objects::text_size(4, *name);
  if (zav_version) n += varint_field_size(5, *zav_version);
  return n;
}

void DeviceBodyContentMessage::write_to(Writer& w) const {
  proto_standard_objects::write_repeated_bytes(w, 1, endpoints);
  proto_standard_objects::write_repeated_bytes(w, 2, sn_list);
  proto_standard_objects::write_repeated_bytes(w, 3, passive_pn_list);
  if (name) w.string_field(4, *name);
  if (zav_version) w.varint_field(5, *zav_version);
}

WireResult<bool> DeviceBodyContentMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: return proto_standard_objects::append_bytes(endpoints, f, "DeviceBodyContentMessage.endpoints");
    case 2: return proto_standard_objects::append_bytes(sn_list, f, "DeviceBodyContentMessage.sn_list");
    case 3: return proto_standard_objects::append_bytes(passive_pn_list, f, "DeviceBodyContentMessage.passive_pn_list");
    case 4: return proto_standard_objects::assign(name, [&] { return read_string(f, "DeviceBodyContentMessage.name"); });
    case 5: return proto_standard_objects::assign(zav_version, [&] { return read_uint32(f, "DeviceBodyContentMessage.zav_version"); });
    default: return false;
  }
}

// ---- PeopleBodyContentMessage ----

size_t PeopleBodyContentMessage::byte_size() const {
  size_t n = proto_standard_objects::repeated_bytes_size(1, hox_list);
  if (name) n += proto_standard_objects::text_size(2, *name);
  if (icon) n += length_delimited_field_size(3, icon->size());
  if (hox_work_mode) n += proto_standard_objects::text_size(4, *hox_work_mode);
  return n;
}

void PeopleBodyContentMessage::write_to(Writer& w) const {
  proto_standard_objects::write_repeated_bytes(w, 1, hox_list);
  if (name) w.string_field(2, *name);
  if (icon) w.bytes_field(3, *icon);
  if (hox_work_mode) w.string_field(4, *hox_work_mode);
}

WireResult<bool> PeopleBodyContentMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: return proto_standard_objects::append_bytes(hox_list, f, "PeopleBodyContentMessage.hox_list");
    case 2: return proto_standard_objects::assign(name, [&] { return read_string(f, "PeopleBodyContentMessage.name"); });
    case 3: return proto_standard_objects::assign(icon, [&] { return read_bytes(f, "PeopleBodyContentMessage.icon"); });
    case 4: return proto_standard_objects::assign(hox_work_mode, [&] { return read_string(f, "PeopleBodyContentMessage.hox_work_mode"); });
    default: return false;
  }
}

// ---- SimpleGroupBodyContentMessage ----

size_t SimpleGroupBodyContentMessage::byte_size() const {
  size_t n = proto_standard_objects::repeated_bytes_size(1, members) + proto_standard_objects::repeated_bytes_size(2, hox_list);
  if (hox_work_mode) n += proto_standard_objects::text_size(3, *hox_work_mode);
  return n;
}

void SimpleGroupBodyContentMessage::write_to(Writer& w) const {
  proto_standard_objects::write_repeated_bytes(w, 1, members);
  proto_standard_objects::write_repeated_bytes(w, 2, hox_list);
  if (hox_work_mode) w.string_field(3, *hox_work_mode);
}

WireResult<bool> SimpleGroupBodyContentMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: return proto_standard_objects::append_bytes(members, f, "SimpleGroupBodyContentMessage.members");
    case 2: return proto_standard_objects::append_bytes(hox_list, f, "SimpleGroupBodyContentMessage.hox_list");
    case 3:
      return proto_standard_objects::assign(hox_work_mode, [&] { return read_string(f, "SimpleGroupBodyContentMessage.hox_work_mode"); });
    default: return false;
  }
}

// ---- OrgMemberMessage, DirectorMessage, OrgBodyContentMessage ----

size_t OrgMemberMessage::byte_size() const {
  size_t n = 0;
  if (!id.empty()) n += length_delimited_field_size(1, id.size());
  if (right != 0) n += varint_field_size(2, right);
  if (shares != 0) n += varint_field_size(3, shares);
  return n;
}

void OrgMemberMessage::write_to(Writer& w) const {
  if (!id.empty()) w.bytes_field(1, id);
  if (right != 0) w.varint_field(2, right);
  if (shares != 0) w.varint_field(3, shares);
}

WireResult<bool> OrgMemberMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: return proto_standard_objects::assign(id, [&] { return read_bytes(f, "OrgMemberMessage.id"); });
    case 2: return proto_standard_objects::assign(right, [&] { return read_uint32(f, "OrgMemberMessage.right"); });
    case 3: return proto_standard_objects::assign(shares, [&] { return read_uint64(f, "OrgMemberMessage.shares"); });
    default: return false;
  }
}

size_t DirectorMessage::byte_size() const {
  size_t n = 0;
  if (!id.empty()) n += length_delimited_field_size(1, id.size());
  if (right != 0) n += varint_field_size(2, right);
  return n;
}

void DirectorMessage::write_to(Writer& w) const {
  if (!id.empty()) w.bytes_field(1, id);
  if (right != 0) w.varint_field(2, right);
}

WireResult<bool> DirectorMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: return proto_standard_objects::assign(id, [&] { return read_bytes(f, "DirectorMessage.id"); });
    case 2: return proto_standard_objects::assign(right, [&] { return read_uint32(f, "DirectorMessage.right"); });
    default: return false;
  }
}

size_t OrgBodyContentMessage::byte_size() const {
  size_t n = proto_standard_objects::repeated_message_size(1, members) + proto_standard_objects::repeated_message_size(2, directors);
  if (total_equity != 0) n += varint_field_size(3, total_equity);
  return n;
}

void OrgBodyContentMessage::write_to(Writer& w) const {
  for (const auto& m : members) w.message_field(1, m);
  for (const auto& d : directors) w.message_field(2, d);
  if (total_equity != 0) w.varint_field(3, total_equity);
}

WireResult<bool> OrgBodyContentMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: return proto_standard_objects::append_message(members, f, "OrgBodyContentMessage.members");
    case 2: return proto_standard_objects::append_message(directors, f, "OrgBodyContentMessage.directors");
    case 3: return proto_standard_objects::assign(total_equity, [&] { return read_uint64(f, "OrgBodyContentMessage.total_equity"); });
    default: return false;
  }
}

// ---- ChunkListMessage, FileBodyContentMessage ----

size_t ChunkListMessage::byte_size() const {
  size_t n = 0;
  if (type != ChunkListType::ChunkInList) n += varint_field_size(1, int32_wire_value(int32_t(type)));
  n += proto_standard_objects::repeated_bytes_size(2, chunk_id_list);
  if (!file_id.empty()) n += length_delimited_field_size(3, file_id.size());
  if (hash_method) n += varint_field_size(4, int32_wire_value(int32_t(*hash_method)));
  return n;
}

void ChunkListMessage::write_to(Writer& w) const {
  if (type != ChunkListType::ChunkInList) w.varint_field(1, int32_wire_value(int32_t(type)));
  proto_standard_objects::write_repeated_bytes(w, 2, chunk_id_list);
  if (!file_id.empty()) w.bytes_field(3, file_id);
  if (hash_method) w.varint_field(4, int32_wire_value(int32_t(*hash_method)));
}

WireResult<bool> ChunkListMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: {
      auto v = read_int32(f, "ChunkListMessage.type");
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v >= 0 && *v <= 2) {
        type = ChunkListType(*v);
      } else {
        unknown_fields.add(f.raw);
      }
      return true;
    }
    case 2: return proto_standard_objects::append_bytes(chunk_id_list, f, "ChunkListMessage.chunk_id_list");
    case 3: return proto_standard_objects::assign(file_id, [&] { return read_bytes(f, "ChunkListMessage.file_id"); });
    case 4: {
      auto v = read_int32(f, "ChunkListMessage.hash_method");
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v != 0) {
        return wire_error(fmt::format("ChunkListMessage.hash_method (field 4): {} is not a ChunkBundleHashMethod", *v));
      }
      hash_method = ChunkBundleHashMethod::Serial;
      return true;
    }
    default: return false;
  }
}

size_t FileBodyContentMessage::byte_size() const {
  return chunk_list ? length_delimited_field_size(1, chunk_list->byte_size()) : 0;
}

void FileBodyContentMessage::write_to(Writer& w) const {
  if (chunk_list) w.message_field(1, *chunk_list);
}

WireResult<bool> FileBodyContentMessage::merge_field(const Field& f) {
  if (f.number != 1) return false;
  // A later occurrence replaces the whole nested message.
  return proto_standard_objects::assign(chunk_list, [&] { return read_message<ChunkListMessage>(f, "FileBodyContentMessage.chunk_list"); });
}

// ---- DirObjListItemMessage, DirBodyContentMessage ----

size_t DirObjListItemMessage::byte_size() const {
  size_t n = 0;
  if (!obj_id.empty()) n += length_delimited_field_size(1, obj_id.size());
  if (!value.empty()) n += length_delimited_field_size(2, value.size());
  return n;
}

void DirObjListItemMessage::write_to(Writer& w) const {
  if (!obj_id.empty()) w.bytes_field(1, obj_id);
  if (!value.empty()) w.bytes_field(2, value);
}

WireResult<bool> DirObjListItemMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: return proto_standard_objects::assign(obj_id, [&] { return read_bytes(f, "DirObjListItemMessage.obj_id"); });
    case 2: return proto_standard_objects::assign(value, [&] { return read_bytes(f, "DirObjListItemMessage.value"); });
    default: return false;
  }
}

size_t DirBodyContentMessage::byte_size() const {
  size_t n = 0;
  if (type != DirBodyContentType::Chunk) n += varint_field_size(1, int32_wire_value(int32_t(type)));
  if (chunk_id) n += length_delimited_field_size(2, chunk_id->size());
  n += proto_standard_objects::repeated_message_size(3, obj_list);
  return n;
}

void DirBodyContentMessage::write_to(Writer& w) const {
  if (type != DirBodyContentType::Chunk) w.varint_field(1, int32_wire_value(int32_t(type)));
  if (chunk_id) w.bytes_field(2, *chunk_id);
  for (const auto& e : obj_list) w.message_field(3, e);
}

WireResult<bool> DirBodyContentMessage::merge_field(const Field& f) {
  switch (f.number) {
    case 1: {
      auto v = read_int32(f, "DirBodyContentMessage.type");
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v == 0 || *v == 1) {
        type = DirBodyContentType(*v);
      } else {
        unknown_fields.add(f.raw);
      }
      return true;
    }
    case 2: return proto_standard_objects::assign(chunk_id, [&] { return read_bytes(f, "DirBodyContentMessage.chunk_id"); });
    case 3: return proto_standard_objects::append_message(obj_list, f, "DirBodyContentMessage.obj_list");
    default: return false;
  }
}

// ---- DataMessage ----

size_t DataMessage::byte_size() const { return data.empty() ? 0 : length_delimited_field_size(1, data.size()); }

void DataMessage::write_to(Writer& w) const {
  if (!data.empty()) w.bytes_field(1, data);
}

WireResult<bool> DataMessage::merge_field(const Field& f) {
  if (f.number != 1) return false;
  return proto_standard_objects::assign(data, [&] { return read_bytes(f, "data"); });
}

}  // namespace quil_base::objects::proto
