#pragma once
// The data kinds: File (obj_type 8), Dir (9) and Diff (10), each with an optional
// owner; File and Dir also take an optional author. A Dir body is read only: its
// content type has no encoding, so encoding a Dir object that holds a body fails
// with NotSupport (one without a body encodes normally).
#include <cstdint>
#include <optional>

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/objects/diff_content.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/file_content.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_impl/builder.h"

namespace quil_base::objects::object_impl {

template <>
struct ObjectBinding<FileType> {
  using DescContent = FileDescContent;
  using BodyContent = FileBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
};
template <>
struct DescContentKind<FileDescContent> {
  using type = FileType;
};

using FileDesc = NamedObjectDesc<FileDescContent>;
using FileBody = ObjectMutBody<FileBodyContent, FileType>;
using File = NamedObjectBase<FileType>;
using FileBuilder = NamedObjectBuilder<FileType>;

template <>
struct ObjectBinding<DirType> {
  using DescContent = DirDescContent;
  using BodyContent = DirBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  static constexpr uint8_t kBodyVersion = codec::protobuf::kProtobufContentVersion;
  static constexpr uint8_t kBodyFormat = codec::protobuf::kProtobufContentFormat;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
};
template <>
struct DescContentKind<DirDescContent> {
  using type = DirType;
};

using DirDesc = NamedObjectDesc<DirDescContent>;
using DirBody = ObjectMutBody<DirBodyContent, DirType>;
using Dir = NamedObjectBase<DirType>;
using DirBuilder = NamedObjectBuilder<DirType>;

template <>
struct ObjectBinding<DiffType> {
  using DescContent = DiffDescContent;
  using BodyContent = DiffBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  static constexpr uint8_t kBodyVersion = 0;
  static constexpr uint8_t kBodyFormat = 0;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
};
template <>
struct DescContentKind<DiffDescContent> {
  using type = DiffType;
};

using DiffDesc = NamedObjectDesc<DiffDescContent>;
using DiffBody = ObjectMutBody<DiffBodyContent, DiffType>;
using Diff = NamedObjectBase<DiffType>;
using DiffBuilder = NamedObjectBuilder<DiffType>;

// The file id of a descriptor, computed afresh. A descriptor decoded on its own with
// another obj_type has no file id: the error.
Result<FileId> file_id(const FileDesc& desc);

}  // namespace quil_base::objects::object_impl

QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::FileType, ::quil_base::objects::FileDescContent,
                         ::quil_base::objects::FileBodyContent);
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::DirType, ::quil_base::objects::DirDescContent,
                         ::quil_base::objects::DirBodyContent);
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::DiffType, ::quil_base::objects::DiffDescContent,
                         ::quil_base::objects::DiffBodyContent);

namespace quil_base::objects {
using object_impl::File;
using object_impl::FileBody;
using object_impl::FileBuilder;
using object_impl::FileDesc;
using object_impl::Dir;
using object_impl::DirBody;
using object_impl::DirBuilder;
using object_impl::DirDesc;
using object_impl::Diff;
using object_impl::DiffBody;
using object_impl::DiffBuilder;
using object_impl::DiffDesc;
}  // namespace quil_base::objects
