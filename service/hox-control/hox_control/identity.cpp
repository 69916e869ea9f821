/*
 * Decides whether a device description, its private key and its owner's object form one identity.
 * The checks build on each other: check_owner ties the device to the owner, check_owner_signed
 * adds the owner's signature over its own body, and check_key_and_sign ties in the key and the
 * owner's signature over the device. These three take decoded objects and log what they refuse.
 * check_files decodes the same objects from disk, runs those checks and turns their failures into
 * InvalidData with the message kept.
 */
#include "hox_control/identity.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "hox_control/bind.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"

namespace hox_control::identity {
namespace identity_impl {

// The bind's log target: these are the bind's checks.
constexpr std::string_view kLogTarget = "hox_control::controller";
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
namespace objects = quil_base::objects;

// Logs before the message is moved into the error; the other order would log an emptied string.
std::unexpected<Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return quil_base::err(code, std::move(msg));
}

// The first signature of `signs` that verifies over `hash` with `key`.
bool any_sign_verifies(const quil_base::crypto::PublicKey& key, const quil_base::crypto::HashValue& hash,
                       const std::vector<quil_base::crypto::Signature>& signs) {
  // One verifying signature is enough, whatever the others are. An empty list runs no iteration
  // and ends in false.
  for (const auto& s : signs) {
    if (key.verify(hash.as_slice(), s)) return true;
  }
  return false;
}

// nullopt means the file could not be opened. An empty file gives an empty vector instead, which
// is left for the key decoder to judge.
std::optional<std::vector<uint8_t>> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Unlike fail, this writes no log line.
Result<void> invalid(std::string why) { return quil_base::err(ErrorCode::InvalidData, std::move(why)); }

}  // namespace identity_impl

using namespace identity_impl;

// The initializers follow the field order of IdentityFiles. All four are paths, so a swapped pair
// would still compile and make the checks read the wrong file.
IdentityFiles IdentityFiles::in(const std::filesystem::path& dir) {
  return IdentityFiles{dir / "device.desc", dir / "device.sec", dir / "zone_owner.desc", dir / "ext_info"};
}

Result<void> check_owner(const objects::People& owner, const objects::Device& device) {
  auto owner_id = owner.calculate_id();
  if (!owner_id) {
    return fail(ErrorCode::InvalidFormat, fmt::format("calc owner id error! {}", owner_id.error().to_string()));
  }
  // An owner without a body counts as one with an empty hox_list. Passing this point therefore
  // proves that owner.body is set, which check_owner_signed relies on.
  const bool empty = !owner.body || owner.body->content.hox_list.empty();
  if (empty) {
    return fail(ErrorCode::ErrorState, fmt::format("device's owner's hox_list is empty! owner={}", owner_id->to_string()));
  }
  // A device that names no owner is refused here too, and the message then shows None for it.
  if (!device.desc.owner || *device.desc.owner != *owner_id) {
    return fail(ErrorCode::InvalidParam,
                fmt::format("device's owner is unmatch! owner={}, device's owner={}", owner_id->to_string(),
                            device.desc.owner ? fmt::format("Some({})", device.desc.owner->to_string())
                                              : std::string("None")));
  }
  return {};
}

Result<void> check_owner_signed(const objects::People& owner, const objects::Device& device) {
  // Has to come first: it returns early when owner.body is unset, and the body is dereferenced
  // right below.
  QUIL_TRY_VOID(check_owner(owner, device));
  // The owner object speaks for itself: its body (with the hox_list) is signed with
  // the owner's own key.
  auto body_hash = owner.body->body_hash();
  const auto& signs = owner.signs.body_signs();
  // The order of the conditions matters: the hash and the signature list are dereferenced only
  // after both are known to exist.
  if (!body_hash || !signs || !any_sign_verifies(owner.desc.public_key, *body_hash, *signs)) {
    return fail(ErrorCode::InvalidFormat, "verify owner body sign by owner failed!");
  }
  return {};
}

Result<void> check_key_and_sign(const objects::People& owner, const objects::Device& device,
                                const quil_base::crypto::PrivateKey& key) {
  if (!(key.public_key() == device.desc.public_key)) {
    return fail(ErrorCode::InvalidFormat, "decode private_key error! the key does not match the device's public key");
  }
  const auto& signs = device.signs.desc_signs();
  // Stays false unless a signature really verifies. A missing list, an empty list and a failed
  // hash each log their own line, then all end in the same InvalidSignature error.
  bool ok = false;
  if (!signs) {
    QLOG_ERROR("device desc had now sign!");
  } else if (signs->empty()) {
    QLOG_ERROR("device desc signs list is empty!");
  } else {
    // The signatures cover the hash of the device's desc and are checked with the owner's public
    // key, not the device's.
    auto hash = device.desc.raw_hash_encode();
    if (!hash) {
      QLOG_ERROR("verify device sign error! sign={}, {}", signs->front().debug_string(), hash.error().to_string());
    } else {
      ok = any_sign_verifies(owner.desc.public_key, *hash, *signs);
    }
    if (!ok) {
      QLOG_ERROR("device sign verify by people failed! device={}, people={}", device.debug_string(),
                 owner.debug_string());
    }
  }
  if (!ok) return fail(ErrorCode::InvalidSignature, "verify device sign by owner failed!");
  return {};
}

Result<void> check_files(const IdentityFiles& f, Need need) {
  // The error_code overload of exists does not throw. A path that cannot be queried yields false
  // and so is reported as missing.
  std::error_code ec;
  if (!std::filesystem::exists(f.desc, ec)) return quil_base::err(ErrorCode::NotFound, "device.desc is missing");
  if (!std::filesystem::exists(f.sec, ec)) return quil_base::err(ErrorCode::NotFound, "device.sec is missing");
  std::vector<uint8_t> buf;
  auto device = objects::Device::decode_from_file(f.desc, buf);
  if (!device) return invalid("device.desc: " + device.error().to_string());
  auto key_bytes = read_bytes(f.sec);
  if (!key_bytes) return invalid("device.sec cannot be read");
  auto key = quil_base::crypto::PrivateKey::raw_decode(quil_base::codec::Input(*key_bytes));
  // Overwrites the raw key bytes before the decode result is looked at, so the failure return
  // below is covered as well.
  std::fill(key_bytes->begin(), key_bytes->end(), 0);
  if (!key) return invalid("device.sec does not hold a private key");
  // check_key_and_sign compares the keys again, but a device without an owner returns before
  // reaching it, so the comparison is needed here.
  if (!(key->first.public_key() == device->first.desc.public_key))
    return invalid("device.sec is not the key of the device in device.desc");

  // A device of no owner (a local identity) is its pair alone.
  const bool owner_needed = need == Need::Whole || device->first.desc.owner.has_value();
  // With Need::Bound and no owner in the desc, the check succeeds here without touching the other
  // two files. With Need::Whole the same device goes on and is refused by check_owner, because it
  // names no owner.
  if (!owner_needed) return {};
  auto owner = objects::People::decode_from_file(f.owner, buf);
  if (!owner) return invalid("zone_owner.desc: " + owner.error().to_string());
  if (need == Need::Whole) {
    std::ifstream ext_in(f.ext_info, std::ios::binary);
    if (!ext_in) return invalid("ext_info is missing");
    const std::string ext_text((std::istreambuf_iterator<char>(ext_in)), std::istreambuf_iterator<char>());
    auto ext = BindExtInfo::from_json(ext_text);
    if (!ext) return invalid("ext_info: " + ext.error().msg());
    std::vector<uint8_t> scratch;
    auto ext_owner = quil_base::codec::raw_decode_from_hex<objects::People>(ext->owner, scratch);
    auto owner_id = owner->first.calculate_id();
    // When the owner text in ext_info does not decode, its error is put into a result of the id's
    // type, so the one condition below handles decode failures, id failures and a plain mismatch
    // alike.
    auto ext_owner_id = ext_owner ? ext_owner->calculate_id() : decltype(owner_id)(std::unexpected(ext_owner.error()));
    if (!owner_id || !ext_owner_id || *owner_id != *ext_owner_id)
      return invalid("ext_info names another owner than zone_owner.desc");
  }
  // Run inside a lambda so that the early return of QUIL_TRY_VOID leaves only the lambda, and the
  // failure can still be rewrapped below.
  auto checks = [&]() -> Result<void> {
    QUIL_TRY_VOID(check_owner_signed(owner->first, device->first));
    return check_key_and_sign(owner->first, device->first, key->first);
  }();
  // Only the message survives; the check's own code, such as InvalidSignature, is replaced by
  // InvalidData.
  if (!checks) return invalid(checks.error().msg());
  return {};
}

}  // namespace hox_control::identity
