/*
 * Holds the non-template helpers of the named-object codec, so that they are compiled once. One
 * appends a whole file to a byte vector and reports failures through errno; the others build
 * errors from type constants, or the debug text of a typeless descriptor. They share no state. A
 * type mismatch is logged as well as returned, a missing body is only returned.
 */
#include "quil_base/objects/object_impl/named_object_base.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "quil_base/base/debug_text.h"

namespace quil_base::objects::object_impl::detail {

Result<size_t> read_file_append(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Cleared so that a value left by an earlier call is not taken for the cause; if fopen fails
  // without setting errno, EIO stands in.
  errno = 0;
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::unexpected(Error::from_errno(errno ? errno : EIO));
  // Marks where the caller's bytes end, for the rollback on failure and for the count returned.
  const size_t start = out.size();
  uint8_t chunk[64 * 1024];
  for (;;) {
    errno = 0;
    const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    out.insert(out.end(), chunk, chunk + n);
    // Only a short read needs the checks below. A 70000-byte file gives 65536 bytes, then 4464
    // with end of file set; a file of exactly 65536 bytes takes a second read of 0 bytes.
    if (n == sizeof chunk) continue;
    if (std::ferror(file.get())) {
      // Saved at once, before a later call can change errno.
      const int e = errno;
      if (e == EINTR) {
        // The bytes read before the interruption are already appended, so reading goes on after
        // them. Without the clear, the sticky error flag would make the next short read look
        // failed.
        std::clearerr(file.get());
        continue;
      }
      // The caller's vector is left as it was.
      out.resize(start);
      return std::unexpected(Error::from_errno(e ? e : EIO));
    }
    if (std::feof(file.get())) break;
  }
  // Counts only the bytes added here, not what the vector held before; an empty file gives 0.
  return out.size() - start;
}

Error no_body_error(const KindInfo& kind) {
  return Error(ErrorCode::NotFound, fmt::format("named object has no body! obj_type:{}, obj_type_code:{}",
                                                kind.obj_type, kind.type_code.name()));
}

Error obj_type_mismatch(uint16_t required, uint16_t got) {
  std::string msg = fmt::format("obj_type_code not match! required={}, got={}", required, got);
  log_impl_error(kImplLogTarget, msg);
  return Error(ErrorCode::Unmatch, std::move(msg));
}

std::string typeless_desc_debug(const TypelessObjectDesc& d) {
  // The show function runs only on a held value; an absent one prints as the None text.
  auto opt = [](const auto& v, auto show) { return v ? base::some(show(*v)) : std::string(base::kNone); };
  auto id = [](const ObjectId& v) { return v.debug_string(); };
  auto num = [](uint64_t v) { return std::to_string(v); };
  auto links = [](const std::vector<ObjectLink>& l) {
    std::string s = "[";
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) s += ", ";
      s += l[i].debug_string();
    }
    return s + "]";
  };
  std::string key = std::string(base::kNone);
  // If both keys are set, the single key is printed and the multi-key is left out.
  if (d.single_public_key) {
    key = base::some(d.single_public_key->debug_string());
  } else if (d.mn_public_key) {
    key = base::some(field_debug(*d.mn_public_key));
  }
  return fmt::format(
      "TypelessObjectDesc {{ obj_type: {}, dec_id: {}, ref_objects: {}, prev: {}, create_timestamp: {}, "
      "create_time: {}, expired_time: {}, owner: {}, area: {}, author: {}, public_key: {}, version: {}, format: {}, "
      "desc_content: {} }}",
      d.obj_type, opt(d.dec_id, id), opt(d.ref_objects, links), opt(d.prev, id),
      opt(d.create_timestamp, [](const crypto::HashValue& h) { return h.debug_string(); }), opt(d.create_time, num),
      opt(d.expired_time, num), opt(d.owner, id), opt(d.area, [](const Area& a) { return a.debug_string(); }),
      opt(d.author, id), key, d.version, d.format, base::debug_bytes(d.desc_content.data(), d.desc_content.size()));
}

}  // namespace quil_base::objects::object_impl::detail
