#include "quil_base/base/url.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace quil_base::base {

namespace base_url {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kIdna = "invalid international domain name";
constexpr std::string_view kBadScheme = "unsupported URL scheme";

std::unexpected<Error> url_err(std::string_view text) { return std::unexpected(Error::from_url(text)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return url_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_val(char c) {
  if (url_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// The WHATWG percent-encode sets, as byte predicates.
bool in_c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) {
  return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
  return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
  if (in_path_set(b)) return true;
  switch (b) {
    case '/': case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

template <class Pred>
void percent_encode_into(std::string& out, std::string_view s, Pred in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : s) {
    if (in_set(b)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(char(b));
    }
  }
}

template <class Pred>
std::string percent_encode(std::string_view s, Pred in_set) {
  std::string out;
  out.reserve(s.size());
  percent_encode_into(out, s, in_set);
  return out;
}

bool needs_preprocess(std::string_view in) {
  if (in.empty()) return false;
  if ((unsigned char)in.front() <= 0x20 || (unsigned char)in.back() <= 0x20) return true;
  for (char c : in)
    if (c == '\t' || c == '\n' || c == '\r') return true;
  return false;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view in) {
  size_t b = 0, e = in.size();
  while (b < e && (unsigned char)in[b] <= 0x20) ++b;
  while (e > b && (unsigned char)in[e - 1] <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    char c = in[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

// The scheme and the rest after its ":", when the text starts with a scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || url_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  std::string scheme;
  for (size_t k = 0; k < i; ++k) scheme.push_back(lower(s[k]));
  return std::make_pair(std::move(scheme), s.substr(i + 1));
}

bool is_supported_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss";
}

// WHATWG IPv4 number: decimal, 0x hex or leading-zero octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_val(c);
    } else {
      if (!url_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    v = v * uint64_t(radix) + uint64_t(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: already out of range
  }
  return v;
}

bool ends_in_a_number(std::string_view host) {
  // the last label, ignoring one trailing dot
  if (!host.empty() && host.back() == '.') {
    if (host.size() == 1) return false;
    host.remove_suffix(1);
  }
  size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && url_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  std::array<uint64_t, 4> nums{};
  size_t count = 0;
  for (;;) {
    size_t dot = host.find('.');
    if (count == 4) return url_err(kBadIpv4);
    auto n = parse_ipv4_number(host.substr(0, dot));
    if (!n) return url_err(kBadIpv4);
    nums[count++] = *n;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (nums[i] > 255) return url_err(kBadIpv4);
  uint64_t limit = uint64_t(1) << (8 * (5 - count));
  if (nums[count - 1] >= limit) return url_err(kBadIpv4);
  uint64_t v = nums[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) v += nums[i] << (8 * (3 - i));
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    char octet[4];
    auto r = std::to_chars(octet, octet + sizeof octet, (v >> shift) & 255);
    out.append(octet, r.ptr);
    if (shift) out.push_back('.');
  }
  return out;
}

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? (unsigned char)in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return url_err(kBadIpv6);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return url_err(kBadIpv6);
    if (at(p) == ':') {
      if (compress) return url_err(kBadIpv6);
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(char(at(p)))) {
      value = value * 16 + uint32_t(hex_val(char(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return url_err(kBadIpv6);
      p -= length;
      if (piece > 6) return url_err(kBadIpv6);
      int seen = 0;
      while (at(p) != -1) {
        std::optional<uint32_t> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return url_err(kBadIpv6);
        }
        if (at(p) == -1 || !url_digit(char(at(p)))) return url_err(kBadIpv6);
        while (at(p) != -1 && url_digit(char(at(p)))) {
          uint32_t n = uint32_t(at(p) - '0');
          if (!v4) v4 = n;
          else if (*v4 == 0) return url_err(kBadIpv6);
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return url_err(kBadIpv6);
          ++p;
        }
        a[piece] = uint16_t(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return url_err(kBadIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return url_err(kBadIpv6);
    } else if (at(p) != -1) {
      return url_err(kBadIpv6);
    }
    a[piece] = uint16_t(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return url_err(kBadIpv6);
  }
  return a;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool is_forbidden_domain_byte(unsigned char b) {
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

struct ParsedHost {
  std::string text;
  Url::HostKind kind;
};

Result<ParsedHost> parse_host(std::string_view in) {
  if (in.empty()) return url_err(kEmptyHost);
  if (in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return url_err(kBadIpv6);
    QUIL_TRY(auto a, parse_ipv6(in.substr(1, in.size() - 2)));
    return ParsedHost{serialize_ipv6(a), Url::HostKind::Ipv6};
  }
  std::string domain = in.find('%') == std::string_view::npos ? std::string(in) : percent_decode(in);
  for (char& c : domain) {
    unsigned char b = (unsigned char)c;
    if (b >= 0x80) return url_err(kIdna);
    c = lower(c);
  }
  if (domain.empty()) return url_err(kEmptyHost);
  for (unsigned char b : domain)
    if (is_forbidden_domain_byte(b)) return url_err(kBadDomainChar);
  if (ends_in_a_number(domain)) {
    QUIL_TRY(auto v4, parse_ipv4(domain));
    return ParsedHost{std::move(v4), Url::HostKind::Ipv4};
  }
  return ParsedHost{std::move(domain), Url::HostKind::Domain};
}

bool is_single_dot(std::string_view s) {
  if (s == ".") return true;
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e';
}
bool is_double_dot(std::string_view s) {
  auto is_dot_at = [&](size_t& i) {
    if (i < s.size() && s[i] == '.') { i += 1; return true; }
    if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && lower(s[i + 2]) == 'e') { i += 3; return true; }
    return false;
  };
  size_t i = 0;
  return is_dot_at(i) && is_dot_at(i) && i == s.size();
}

// Appends the segments of `p` (a path without its leading slash) with dot-segment rules.
void parse_path_segments(std::string_view p, std::vector<std::string>& segs) {
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    bool at_end = i == p.size();
    if (!at_end && !is_slash(p[i])) continue;
    std::string buf = percent_encode(p.substr(start, i - start), in_path_set);
    if (is_double_dot(buf)) {
      if (!segs.empty()) segs.pop_back();
      if (at_end) segs.emplace_back();
    } else if (is_single_dot(buf)) {
      if (at_end) segs.emplace_back();
    } else {
      segs.push_back(std::move(buf));
    }
    start = i + 1;
  }
}

// A path (without its leading slash) that needs no encoding and has no dot segments
// or backslashes: it stays as it is.
bool is_plain_path(std::string_view p) {
  for (unsigned char c : p)
    if (c == '\\' || c == '%' || in_path_set(c)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::vector<std::string> split_path(std::string_view path) {
  // path always begins with "/"
  std::vector<std::string> segs;
  size_t start = 1;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segs.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return segs;
}

std::string join_path(const std::vector<std::string>& segs) {
  if (segs.empty()) return std::string(1, '/');
  size_t total = 0;
  for (const auto& s : segs) total += 1 + s.size();
  std::string out;
  out.reserve(total);
  for (const auto& s : segs) {
    out.push_back('/');
    out.append(s.data(), s.size());
  }
  return out;
}

}  // namespace
}  // namespace base_url

struct UrlParser {
  // Parses "authority" (user info, host, port) at the start of `rest` and removes it.
  static Result<void> parse_authority(Url& u, std::string_view& rest) {
    size_t end = 0;
    while (end < rest.size() && !base_url::is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      size_t colon = info.find(':');
      u.username_ = base_url::percent_encode(info.substr(0, colon), base_url::in_userinfo_set);
      if (colon != std::string_view::npos) {
        std::string pw = base_url::percent_encode(info.substr(colon + 1), base_url::in_userinfo_set);
        if (!pw.empty()) u.password_ = std::move(pw);
      }
      auth.remove_prefix(at + 1);
    }
    // host and port: the first ":" outside brackets starts the port
    bool in_brackets = false;
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      else if (auth[i] == ']') in_brackets = false;
      else if (auth[i] == ':' && !in_brackets) { colon = i; break; }
    }
    std::string_view host = auth.substr(0, colon);
    if (host.empty()) return base_url::url_err(base_url::kEmptyHost);
    QUIL_TRY(auto parsed, base_url::parse_host(host));
    u.host_ = std::move(parsed.text);
    u.host_kind_ = parsed.kind;
    u.port_.reset();
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      if (!port.empty()) {
        uint32_t v = 0;
        for (char c : port) {
          if (!base_url::url_digit(c)) return base_url::url_err(base_url::kBadPort);
          v = v * 10 + uint32_t(c - '0');
          if (v > 65535) return base_url::url_err(base_url::kBadPort);
        }
        if (Url::default_port(u.scheme_) != uint16_t(v)) u.port_ = uint16_t(v);
      }
    }
    return {};
  }

  // Parses path (appended to `segs`), query and fragment from `rest`. With
  // `strip_slash` the path in `rest` begins with a slash that is not a segment.
  static void parse_tail(Url& u, std::string_view rest, std::vector<std::string> segs, bool strip_slash) {
    size_t qpos = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, qpos);
    if (strip_slash && !path.empty() && base_url::is_slash(path[0])) path.remove_prefix(1);
    if (segs.empty() && base_url::is_plain_path(path)) {
      u.path_.clear();
      u.path_.reserve(path.size() + 1);
      u.path_.push_back('/');
      u.path_.append(path);
    } else {
      base_url::parse_path_segments(path, segs);
      u.path_ = base_url::join_path(segs);
    }
    u.query_.reset();
    u.fragment_.reset();
    if (qpos == std::string_view::npos) return;
    rest.remove_prefix(qpos);
    if (rest[0] == '?') {
      size_t h = rest.find('#');
      // Copied as it is when nothing needs encoding.
      base_url::percent_encode_into(u.query_.fill(),
                                    rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1),
                                    base_url::in_special_query_set);
      if (h == std::string_view::npos) return;
      rest.remove_prefix(h);
    }
    base_url::percent_encode_into(u.fragment_.fill(), rest.substr(1), base_url::in_fragment_set);
  }

  static Result<Url> parse_with_scheme(std::string scheme, std::string_view rest) {
    if (!base_url::is_supported_scheme(scheme)) return base_url::url_err(base_url::kBadScheme);
    Url u;
    u.scheme_ = std::move(scheme);
    while (!rest.empty() && base_url::is_slash(rest[0])) rest.remove_prefix(1);
    QUIL_TRY_VOID(parse_authority(u, rest));
    parse_tail(u, rest, {}, true);
    u.rebuild();
    return u;
  }
};

Result<Url> Url::parse(std::string_view text) {
  std::string storage;
  std::string_view in = text;
  if (base_url::needs_preprocess(text)) {
    storage = base_url::preprocess(text);
    in = storage;
  }
  auto sch = base_url::split_scheme(in);
  if (!sch) return base_url::url_err(base_url::kNoBase);
  return UrlParser::parse_with_scheme(std::move(sch->first), sch->second);
}

Result<Url> Url::from_parts(std::string_view scheme, std::string_view authority, std::string_view target) {
  // Parts that the joined text would treat differently take the long way.
  bool plain = !base_url::needs_preprocess(authority) && !base_url::needs_preprocess(target) && !authority.empty() &&
               authority.find_first_of("/\\?#") == std::string_view::npos && !target.empty() && base_url::is_slash(target[0]);
  if (!plain || !base_url::is_supported_scheme(scheme)) {
    std::string text;
    text.reserve(scheme.size() + 3 + authority.size() + target.size());
    text.append(scheme).append("://").append(authority).append(target);
    return parse(text);
  }
  Url u;
  u.scheme_ = std::string(scheme);
  std::string_view rest = authority;
  QUIL_TRY_VOID(UrlParser::parse_authority(u, rest));
  UrlParser::parse_tail(u, target, {}, true);
  u.rebuild();
  return u;
}

std::optional<Url> Url::with_target(std::string_view target) const {
  Url u;
  if (!with_target_into(target, u)) return std::nullopt;
  return u;
}

bool Url::with_target_into(std::string_view target, Url& out) const {
  // The same test as from_parts makes of its target.
  if (target.empty() || !base_url::is_slash(target[0]) || base_url::needs_preprocess(target)) return false;
  if (&out != this) {
    // Assigned, not replaced: the strings keep their buffers.
    out.scheme_ = scheme_;
    out.username_ = username_;
    out.password_ = password_;
    out.host_ = host_;
    out.host_kind_ = host_kind_;
    out.port_ = port_;
  }
  UrlParser::parse_tail(out, target, {}, true);
  out.rebuild();
  return true;
}

Result<Url> Url::join(std::string_view relative) const {
  std::string in = base_url::preprocess(relative);
  std::string_view r = in;
  if (auto sch = base_url::split_scheme(in)) {
    bool two_slashes = sch->second.size() >= 2 && base_url::is_slash(sch->second[0]) && base_url::is_slash(sch->second[1]);
    if (sch->first != scheme_ || two_slashes) return UrlParser::parse_with_scheme(std::move(sch->first), sch->second);
    r = sch->second;  // same scheme without authority: relative to this URL
  }
  Url u = *this;
  u.fragment_.reset();
  if (!r.empty() && base_url::is_slash(r[0])) {
    if (r.size() >= 2 && base_url::is_slash(r[1])) {
      while (!r.empty() && base_url::is_slash(r[0])) r.remove_prefix(1);
      u.username_.clear();
      u.password_.reset();
      QUIL_TRY_VOID(UrlParser::parse_authority(u, r));
    }
    UrlParser::parse_tail(u, r, {}, true);
  } else if (r.empty()) {
    // the base without its fragment
  } else if (r[0] == '?' || r[0] == '#') {
    std::string path = u.path_;
    auto query = u.query_;
    UrlParser::parse_tail(u, r, {}, false);
    u.path_ = std::move(path);
    if (r[0] == '#') u.query_ = std::move(query);
  } else {
    auto segs = base_url::split_path(path_);
    if (!segs.empty()) segs.pop_back();
    UrlParser::parse_tail(u, r, std::move(segs), false);
  }
  u.rebuild();
  return u;
}

std::optional<std::string_view> Url::password() const {
  if (!password_) return std::nullopt;
  return std::string_view(*password_);
}
std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}
std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::optional<uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::optional<uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

void Url::set_query(std::optional<std::string_view> query) {
  if (query) {
    std::string q = base_url::preprocess(*query);
    query_ = base_url::percent_encode(q, base_url::in_special_query_set);
  } else {
    query_.reset();
  }
  rebuild();
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query_) return out;
  std::string_view q = *query_;
  auto decode = [](std::string_view s) {
    std::string t(s);
    for (char& c : t)
      if (c == '+') c = ' ';
    return percent_decode(t);
  };
  size_t start = 0;
  for (size_t i = 0; i <= q.size(); ++i) {
    if (i < q.size() && q[i] != '&') continue;
    std::string_view pair = q.substr(start, i - start);
    start = i + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) out.emplace_back(decode(pair), std::string());
    else out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
  }
  return out;
}

std::string Url::redacted() const {
  std::string out = scheme_;
  out += "://";
  out += host_;
  if (port_) out += fmt::format(":{}", *port_);
  out += path_;
  return out;
}

void Url::rebuild() {
  href_.clear();
  href_.reserve(scheme_.size() + 3 + username_.size() + (password_ ? password_->size() + 1 : 0) + 1 + host_.size() + 6 +
                path_.size() + (query_ ? query_->size() + 1 : 0) + (fragment_ ? fragment_->size() + 1 : 0));
  href_ += scheme_;
  href_ += "://";
  if (!username_.empty() || password_) {
    href_ += username_;
    if (password_) {
      href_.push_back(':');
      href_ += *password_;
    }
    href_.push_back('@');
  }
  href_ += host_;
  if (port_) {
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, *port_).ptr;
    href_.push_back(':');
    href_.append(digits, end);
  }
  href_ += path_;
  if (query_) {
    href_.push_back('?');
    href_ += *query_;
  }
  if (fragment_) {
    href_.push_back('#');
    href_ += *fragment_;
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && base_url::is_hex(s[i + 1]) && base_url::is_hex(s[i + 2])) {
      out.push_back(char(base_url::hex_val(s[i + 1]) * 16 + base_url::hex_val(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace quil_base::base
