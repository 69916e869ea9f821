#include "quil_zav/interface/udp_box.h"

#include "quil_base/crypto/quiet.h"

#include <array>
#include <cstring>

#include "quil_base/log/log.h"
#include "quil_zav/types/log_limit.h"

namespace quil_zav::interface {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::interface::udp";

using quil_base::ErrorCode;
using quil_base::err;
using quil_base::crypto::KeyMixHash;
using protocol::DynamicPackage;
using protocol::Exchange;
using quil_base::objects::DeviceId;
}  // namespace

Result<size_t> encode_box_packages(std::span<const DynamicPackage> packages, Region buf, const MergeContext* seed,
                                   const MergeContext* fixed) {
  MergeContext merge = seed ? *seed : MergeContext();
  protocol::PackageEncodeContext pctx{merge, fixed};
  Region rest = buf;
  for (size_t i = 0; i < packages.size(); ++i) {
    // The context is this call's own: the last package's values need no record.
    pctx.record = i + 1 < packages.size();
    QUIL_TRY(rest, packages[i].encode(rest, pctx, seed != nullptr || i > 0));
  }
  return buf.size() - rest.size();
}

Result<std::vector<DynamicPackage>> decode_box_packages(Input plain, const MergeContext* seed,
                                                        bool stop_at_not_support) {
  std::vector<DynamicPackage> out = protocol::take_package_list();
  MergeContext merge = seed ? *seed : MergeContext();
  uint8_t version = 0;
  bool first = true;
  while (first || !plain.empty()) {
    auto rest = DynamicPackage::decode_append(plain, merge, version, !(first && !seed), out);
    if (!rest) {
      if (!first && stop_at_not_support && rest.error().code() == ErrorCode::NotSupport) break;
      return std::unexpected(std::move(rest.error()));
    }
    plain = *rest;
    first = false;
  }
  return out;
}

namespace udp_box {
namespace {
// The body's layout once its packages are in: `written` plain bytes at the start of
// `rest`, `buf` the whole datagram region. Encrypted bodies get room for their padding.
Result<UnsealedUdpBox> finish_unsealed(Region buf, Region rest, size_t written, const quil_base::crypto::AesKey* key) {
  UnsealedUdpBox out;
  out.plain_len = written;
  if (key) {
    const size_t padded = quil_base::crypto::AesKey::padded_len(written);
    if (padded > rest.size())
      return err(ErrorCode::OutOfLimit, fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}",
                                                    rest.size(), written, "buffer too small for the padded data"));
    out.key = key;
    out.body = rest.first(padded);
    written = padded;
  } else {
    out.body = rest.first(written);
  }
  out.len = buf.size() - rest.size() + written;
  if (out.len > kMaxBoxBody) return err(ErrorCode::OutOfLimit, "package box over 32768 bytes");
  return out;
}
}  // namespace
}  // namespace udp_box

Result<UnsealedUdpBox> encode_udp_box_unsealed(const PackageBox& box, Region buf, const PackageBoxEncodeContext& ctx) {
  if (box.is_empty()) return err(ErrorCode::InvalidParam, "encode empty package box");
  QUIL_TRY_VOID(box.check_tailed_last());
  const auto& packages = box.packages();
  const bool leading_exchange = packages.front().is<Exchange>();
  Region rest = buf;
  if (leading_exchange && !ctx.ignore_exchange) {
    const auto& block = packages.front().as_ref<Exchange>().key_encrypted;
    if (block.size() > rest.size()) {
      QLOG_ERROR("try encode exchange without public-key");
      return err(ErrorCode::OutOfLimit, "key block longer than the box buffer");
    }
    if (!block.empty()) std::memcpy(rest.data(), block.data(), block.size());
    rest = rest.subspan(block.size());
  }
  const KeyMixHash hash = history::minute_mix_hash(box.key());
  uint8_t* hash_at = rest.data();
  QUIL_TRY(rest, hash.raw_encode(rest));
  if (ctx.plaintext) hash_at[0] |= 0x80;

  auto to_encode = std::span<const DynamicPackage>(packages);
  if (leading_exchange && ctx.ignore_exchange) to_encode = to_encode.subspan(1);
  if (to_encode.empty()) return err(ErrorCode::InvalidParam, "encode package box without package");
  QUIL_TRY(size_t written,
           encode_box_packages(to_encode, rest, ctx.merge_context ? &*ctx.merge_context : nullptr,
                               ctx.fixed_values ? &*ctx.fixed_values : nullptr));
  return udp_box::finish_unsealed(buf, rest, written, ctx.plaintext ? nullptr : &box.key().enc_key);
}

Result<UnsealedUdpBox> encode_lone_udp_box_unsealed(const protocol::SessionData& pkg, const protocol::SessionKey& key,
                                                    const KeyMixHash& hash, Region buf, bool plaintext) {
  Region rest = buf;
  uint8_t* hash_at = rest.data();
  QUIL_TRY(rest, hash.raw_encode(rest));
  if (plaintext) hash_at[0] |= 0x80;
  MergeContext merge;
  protocol::PackageEncodeContext pctx{merge, nullptr, false};
  QUIL_TRY(const Region after, pkg.encode(rest, pctx, false));
  return udp_box::finish_unsealed(buf, rest, rest.size() - after.size(), plaintext ? nullptr : &key.enc_key);
}

Result<void> seal_udp_boxes(std::span<const UnsealedUdpBox> boxes) {
  constexpr size_t kRun = 64;
  std::array<quil_base::crypto::AesRecord, kRun> records;
  size_t i = 0;
  while (i < boxes.size()) {
    const quil_base::crypto::AesKey* key = boxes[i].key;
    if (!key) {
      ++i;
      continue;
    }
    // Neighbours under the same key bytes go as one batch.
    size_t n = 0;
    for (; i < boxes.size() && n < kRun && boxes[i].key && (boxes[i].key == key || *boxes[i].key == *key); ++i, ++n)
      records[n] = {boxes[i].body.data(), boxes[i].body.data(), boxes[i].plain_len};
    QUIL_TRY_VOID(key->encrypt_many(std::span(records).first(n)));
  }
  return {};
}

Result<Region> encode_udp_box(const PackageBox& box, Region buf, const PackageBoxEncodeContext& ctx) {
  QUIL_TRY(const UnsealedUdpBox unsealed, encode_udp_box_unsealed(box, buf, ctx));
  QUIL_TRY_VOID(seal_udp_boxes(std::span(&unsealed, 1)));
  return buf.subspan(unsealed.len);
}

namespace udp_box {
namespace {
// The body behind `body_offset` bytes of the datagram, where the context wants it
// decrypted.
Result<std::span<uint8_t>> body_of(Input bytes, size_t body_offset, const UdpBoxDecodeContext& ctx) {
  const size_t body_len = bytes.size() - body_offset;
  if (ctx.in_place) {
    if (ctx.buffer.data() != bytes.data() || ctx.buffer.size() < bytes.size())
      return err(ErrorCode::InvalidParam, "in-place decode outside its buffer");
    return ctx.buffer.subspan(body_offset, body_len);
  }
  if (ctx.buffer.size() < body_len) return err(ErrorCode::OutOfLimit, "buffer not enough");
  std::memcpy(ctx.buffer.data(), bytes.data() + body_offset, body_len);
  return ctx.buffer.first(body_len);
}

// Decrypts the body and decodes its packages (none for an empty plaintext).
Result<std::vector<DynamicPackage>> open_body(std::span<uint8_t> body, const quil_base::crypto::AesKey& cipher,
                                              const UdpBoxDecodeContext& ctx) {
  QUIL_TRY(size_t plain_len, cipher.inplace_decrypt(body, body.size()));
  if (plain_len == 0) return std::vector<DynamicPackage>{};
  return decode_box_packages(Input(body.first(plain_len)), ctx.merge_context, true);
}
}  // namespace
}  // namespace udp_box

Result<PackageBox> decode_udp_box(Input bytes, const UdpBoxDecodeContext& ctx) {
  // Anyone can send a datagram too short for a mix hash, or a key block that opens (a
  // point on the curve, a block made with the public key) before a body that does not:
  // the codecs return those failures without their own line, and the caller writes
  // one, limited per source.
  const quil_base::crypto::QuietCipherErrors quiet;
  QUIL_TRY(auto head, KeyMixHash::raw_decode(bytes));
  const KeyMixHash hash = head.first;
  // Within a receive batch the boxes under one key share one lookup of it.
  if (auto found = ctx.keystore.batch_session_key(hash)) {
    // A known key: the box takes the entry's key and remote as they are, and nothing
    // of the key-block path (a key, a block) is made for it.
    QUIL_TRY(auto body, udp_box::body_of(bytes, KeyMixHash::kLen, ctx));
    QUIL_TRY(auto packages, udp_box::open_body(body, found->key->enc_key, ctx));
    PackageBox box(found->remote, std::move(found->key));
    box.append_packages(std::move(packages));
    // The remote holds this key: the body opened under it and its first package read.
    if (!box.is_empty()) ctx.keystore.batch_confirm(hash);
    box.set_wire_size(bytes.size());
    return box;
  }

  auto opened = ctx.keystore.private_key().decrypt_aeskey_inner(bytes);
  if (!opened) {
    constexpr std::string_view kLine =
        "decrypt aeskey err={}. (maybe: 1. local/remote device time is not correct 2. the packet is broken 3. "
        "the packet not contains Exchange info etc.. )";
    if (ctx.log_limiter)
      QLOG_LIMITED(*ctx.log_limiter, quil_base::log::Level::Error, "decrypt aeskey",
                   ctx.log_from ? ctx.log_from->addr().ip().to_string() : std::string(), kLine,
                   opened.error().to_string());
    else
      QLOG_ERROR(kLine, opened.error().to_string());
    return std::unexpected(std::move(opened.error()));
  }
  const size_t block_len = bytes.size() - opened->first.size();
  std::vector<uint8_t> key_block(bytes.begin(), bytes.begin() + block_len);
  quil_base::crypto::AesKey enc_key = std::move(opened->second);
  QUIL_TRY(auto after, KeyMixHash::raw_decode(opened->first));
  (void)after;
  QUIL_TRY(auto body, udp_box::body_of(bytes, block_len + KeyMixHash::kLen, ctx));
  QUIL_TRY(auto packages, udp_box::open_body(body, enc_key, ctx));
  if (packages.empty() || !packages.front().is<Exchange>()) return err(ErrorCode::ErrorState, "unkown mix_key");
  auto& exchange = packages.front().as_mut<Exchange>();
  exchange.key_encrypted = std::move(key_block);
  PackageBox box(exchange.from_device_desc.id(), protocol::SessionKey{std::move(enc_key), exchange.mix_key});
  box.append_packages(std::move(packages));
  box.set_wire_size(bytes.size());
  return box;
}

}  // namespace quil_zav::interface
