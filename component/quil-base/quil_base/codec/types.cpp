/*
 * Converts IP addresses between text and bytes, and holds the binary encoders and decoders of the
 * base types and of ErrorCode. Parsing is layered: from_str picks a parser, the parser returns raw
 * bytes or nullopt on malformed text, and the bytes are then wrapped in an IpAddr. Encoders write
 * at the front of the region and return the tail, while decoders return the value with the unread
 * input, so fields chain by passing each tail on. Short buffers come back as Error values, and no
 * state is kept between calls.
 */
#include "quil_base/codec/types.h"

#include <fmt/format.h>

#include "quil_base/base/encoding.h"

namespace quil_base::codec {

// ---- IpAddr ----

namespace codec_types {
namespace {

// Parses a dotted-decimal IPv4 address: four decimal parts 0-255, no leading zeros.
std::optional<IpAddr::V4Bytes> parse_v4(std::string_view s) {
  IpAddr::V4Bytes out{};
  size_t part = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    const size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + unsigned(s[i] - '0');
      // Tested before i advances, so a fourth digit is refused even when the value is small, as in
      // "0000". It also keeps v from growing without bound on a long digit run.
      if (i - start >= 3 || v > 255) return std::nullopt;
      ++i;
    }
    // A lone "0" passes; "01" and "00" do not.
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    out[part++] = uint8_t(v);
    if (part == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the groups of one side of "::" (possibly empty); the last side may end in an
// IPv4 address, which counts as two groups.
bool parse_v6_groups(std::string_view s, bool allow_v4_tail, std::vector<uint16_t>& out) {
  // One side is empty in "::1", "fe80::" and "::", so no groups is a valid result here.
  if (s.empty()) return true;
  size_t i = 0;
  while (true) {
    const size_t end = s.find(':', i);
    std::string_view g = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // Only the group with no colon after it can be IPv4. A dot anywhere else reaches hex_value and
    // fails there.
    if (end == std::string_view::npos && allow_v4_tail && g.find('.') != std::string_view::npos) {
      auto v4 = parse_v4(g);
      if (!v4) return false;
      out.push_back(uint16_t((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(uint16_t((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    // The empty test refuses a stray single colon, as in "1:" or ":1". Four digits at most keep v
    // within 16 bits.
    if (g.empty() || g.size() > 4) return false;
    unsigned v = 0;
    for (char c : g) {
      const int h = hex_value(c);
      if (h < 0) return false;
      v = v << 4 | unsigned(h);
    }
    out.push_back(uint16_t(v));
    if (end == std::string_view::npos) return true;
    // After a trailing colon i equals s.size(); substr then yields an empty group, which the next
    // round refuses.
    i = end + 1;
  }
}

// Groups left of "::" fill the address from the front and groups right of it from the back; the
// zeros between are what "::" stands for.
std::optional<IpAddr::V6Bytes> parse_v6(std::string_view s) {
  std::vector<uint16_t> head, tail;
  const size_t dc = s.find("::");
  bool compressed = dc != std::string_view::npos;
  if (compressed) {
    // Searching from dc + 1 rather than dc + 2 also catches ":::".
    if (s.find("::", dc + 1) != std::string_view::npos) return std::nullopt;
    if (!parse_v6_groups(s.substr(0, dc), false, head)) return std::nullopt;
    if (!parse_v6_groups(s.substr(dc + 2), true, tail)) return std::nullopt;
    // "::" has to replace at least one group, so eight written groups plus "::" are refused.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parse_v6_groups(s, true, head) || head.size() != 8) return std::nullopt;
  }
  IpAddr::V6Bytes out{};
  for (size_t k = 0; k < head.size(); ++k) {
    out[2 * k] = uint8_t(head[k] >> 8);
    out[2 * k + 1] = uint8_t(head[k]);
  }
  // For "fe80::1" the tail has one group, so off is 7 and it lands in bytes 14 and 15. Without
  // "::" the tail is empty and the loop does nothing.
  const size_t off = 8 - tail.size();
  for (size_t k = 0; k < tail.size(); ++k) {
    out[2 * (off + k)] = uint8_t(tail[k] >> 8);
    out[2 * (off + k) + 1] = uint8_t(tail[k]);
  }
  return out;
}

}  // namespace
}  // namespace codec_types

bool IpAddr::is_unspecified() const {
  // octets() limits the test to the bytes of the address's own family.
  for (uint8_t b : octets())
    if (b) return false;
  return true;
}

bool IpAddr::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (bytes_[i]) return false;
  return bytes_[15] == 1;
}

std::string IpAddr::to_string() const {
  if (is_v4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  uint16_t g[8];
  for (size_t k = 0; k < 8; ++k) g[k] = uint16_t(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
  // IPv4-mapped (::ffff:0:0/96).
  if (!g[0] && !g[1] && !g[2] && !g[3] && !g[4] && g[5] == 0xFFFF)
    return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  // The longest run of at least two zero groups (the first one on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k]) { ++k; continue; }
    int j = k;
    while (j < 8 && !g[j]) ++j;
    // Strictly greater keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - k > best_len) { best = k; best_len = j - k; }
    k = j;
  }
  // A single zero group is written as "0", never as "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // The loop's own ++k steps over the last group of the run.
      k += best_len - 1;
      continue;
    }
    // "::" already ends in a colon, so the group after it gets no separator.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

std::optional<IpAddr> IpAddr::from_str(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4b = codec_types::parse_v4(text);
    if (!v4b) return std::nullopt;
    return v4(*v4b);
  }
  auto v6b = codec_types::parse_v6(text);
  if (!v6b) return std::nullopt;
  return v6(*v6b);
}

Result<Region> IpAddr::raw_encode(Region buf, const Purpose&) const {
  if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
  const auto addr = octets();
  // The subtraction cannot wrap, since an empty buffer has returned already. Both checks come
  // before the first write, so a failed call leaves buf unchanged.
  if (buf.size() - 1 < addr.size()) return std::unexpected(not_enough_buffer("IpAddr"));
  buf[0] = uint8_t(family_);
  std::memcpy(buf.data() + 1, addr.data(), addr.size());
  return buf.subspan(1 + addr.size());
}

Result<Decoded<IpAddr>> IpAddr::raw_decode(Input buf) {
  if (buf.empty()) return std::unexpected(not_enough_buffer("u8"));
  const uint8_t tag = buf[0];
  Input rest = buf.subspan(1);
  if (tag == 0) {
    if (rest.size() < 4) return std::unexpected(not_enough_buffer("IpAddr"));
    return Decoded<IpAddr>{v4(rest[0], rest[1], rest[2], rest[3]), rest.subspan(4)};
  }
  if (tag == 1) {
    if (rest.size() < 16) return std::unexpected(not_enough_buffer("IpAddr"));
    V6Bytes b;
    std::memcpy(b.data(), rest.data(), 16);
    return Decoded<IpAddr>{v6(b), rest.subspan(16)};
  }
  // The tag is judged before any length, so an unknown one gives NotSupport even with nothing
  // behind it.
  return err(ErrorCode::NotSupport, "NotSupport");
}

// ---- H256 ----

Result<Region> H256::raw_encode(Region buf, const Purpose&) const {
  if (buf.size() < 32) return std::unexpected(not_enough_buffer("H256"));
  std::memcpy(buf.data(), bytes.data(), 32);
  return buf.subspan(32);
}

Result<Decoded<H256>> H256::raw_decode(Input buf) {
  if (buf.size() < 32) return std::unexpected(not_enough_buffer("H256"));
  H256 h;
  std::memcpy(h.bytes.data(), buf.data(), 32);
  return Decoded<H256>{h, buf.subspan(32)};
}

std::string H256::to_string() const { return base::hex_encode(bytes); }

// ---- TailedOwnedData ----

Result<Region> TailedOwnedData::raw_encode(Region buf, const Purpose&) const {
  if (buf.size() < data.size()) return std::unexpected(not_enough_buffer("TailedOwnedData"));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
  return buf.subspan(data.size());
}

Result<Decoded<TailedOwnedData>> TailedOwnedData::raw_decode(Input buf) {
  TailedOwnedData t;
  t.data.assign(buf.begin(), buf.end());
  // The tail is always empty, so a field decoded after this one would find no input.
  return Decoded<TailedOwnedData>{std::move(t), buf.subspan(buf.size())};
}

// ---- SizedOwnedData ----

namespace detail {
Error sized_owned_data_too_long(size_t len, size_t limit) {
  return Error(ErrorCode::OutOfLimit, fmt::format("SizedOwnedData extend length max limit: bytes={}, limit={}", len, limit));
}
// Used when the length prefix promises more than remains, such as a length of 5 with 4 bytes
// behind it.
Error sized_owned_data_short_decode() {
  return Error(ErrorCode::OutOfLimit, "[raw_encode] buf not enough for SizedOwnedData");
}
std::string sized_owned_data_text(std::span<const uint8_t> data) { return "SizedOwnedData: " + base::hex_encode(data); }
}  // namespace detail

// ---- ErrorCode ----

namespace codec_types {
namespace {
constexpr uint8_t kMetaErrorIndex = uint8_t(ErrorVariant::MetaError);
constexpr uint8_t kDecErrorIndex = uint8_t(ErrorVariant::DecError);
// measure and encode both ask this, which keeps the measured size in step with the bytes written;
// decode makes the same choice from the raw index.
bool has_sub_code(const ErrorCode& c) { return c.index() == kMetaErrorIndex || c.index() == kDecErrorIndex; }
}  // namespace
}  // namespace codec_types

Result<size_t> RawCodec<ErrorCode>::measure(const ErrorCode& c, const Purpose&) {
  return VarSize::size_of(c.index()) + (codec_types::has_sub_code(c) ? 2 : 0);
}

Result<Region> RawCodec<ErrorCode>::encode(const ErrorCode& c, Region buf, const Purpose& p) {
  auto r = VarSize::encode(c.index(), buf);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!codec_types::has_sub_code(c)) return *r;
  // The sub-code goes into the tail left by the index. If it does not fit, the index bytes have
  // already been written.
  return RawCodec<uint16_t>::encode(c.sub_code(), *r, p);
}

Result<Decoded<ErrorCode>> RawCodec<ErrorCode>::decode(Input buf) {
  auto r = VarSize::decode(buf);
  if (!r) return std::unexpected(std::move(r.error()));
  const uint64_t index = r->first;
  // Compared as uint64_t before the cast, so a huge index cannot wrap into a valid variant. This
  // relies on every variant below MetaError having no sub-code; one added there with a sub-code
  // would leave its two bytes unread.
  if (index < codec_types::kMetaErrorIndex) return Decoded<ErrorCode>{ErrorCode(ErrorVariant(index)), r->second};
  if (index == codec_types::kMetaErrorIndex || index == codec_types::kDecErrorIndex) {
    auto n = RawCodec<uint16_t>::decode(r->second);
    if (!n) return std::unexpected(std::move(n.error()));
    ErrorCode c = index == codec_types::kMetaErrorIndex ? ErrorCode::meta_error(n->first) : ErrorCode::dec_error(n->first);
    return Decoded<ErrorCode>{c, n->second};
  }
  return err(ErrorCode::NotSupport, "file:component\\quil-base\\src\\base\\error line:161 NotSupport");
}

}  // namespace quil_base::codec
