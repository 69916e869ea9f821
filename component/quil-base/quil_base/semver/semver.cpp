/*
 * Parses semantic versions and version requirements, orders versions, and tests whether a version
 * meets a requirement. The parsing helpers take the text by reference and strip what they
 * consumed, so they must be called in the order the parts appear. VersionReq::parse collects
 * comma-separated comparators; VersionReq::matches needs all of them to hold and then applies a
 * further rule to pre-release versions. Malformed text is reported as an InvalidFormat error that
 * names the part being parsed.
 */
#include "quil_base/semver/semver.h"

#include <fmt/format.h>

#include <algorithm>

namespace quil_base::semver {

using quil_base::ErrorCode;
using quil_base::Result;

namespace {

// Names the part being parsed, mainly for error messages; identifiers also uses it to apply the
// leading-zero rule to pre-releases only.
enum class Pos { Major, Minor, Patch, Pre, Build, Op };

std::string_view pos_name(Pos p) {
  switch (p) {
    case Pos::Major: return "major version number";
    case Pos::Minor: return "minor version number";
    case Pos::Patch: return "patch version number";
    case Pos::Pre: return "pre-release identifier";
    case Pos::Build: return "build metadata";
    case Pos::Op: return "comparison operator";
  }
  return "";
}

std::unexpected<quil_base::Error> fail(std::string msg) { return quil_base::err(ErrorCode::InvalidFormat, std::move(msg)); }

std::string char_text(char c) {
  // The casts matter where char is signed: byte 0xc3 would be negative there, and it is shown as
  // \xc3 instead of being copied raw into the message.
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
    return fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  return std::string(1, c);
}

std::unexpected<quil_base::Error> unexpected_at(std::string_view rest, Pos p) {
  if (rest.empty()) return fail(fmt::format("unexpected end of input while parsing {}", pos_name(p)));
  return fail(fmt::format("unexpected character '{}' while parsing {}", char_text(rest.front()), pos_name(p)));
}

bool semver_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return semver_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number without leading zeros; advances `s`.
Result<uint64_t> number(std::string_view& s, Pos p) {
  size_t n = 0;
  while (n < s.size() && semver_digit(s[n])) ++n;
  if (n == 0) return unexpected_at(s, p);
  // A lone "0" is fine, while "01" is refused.
  if (n > 1 && s[0] == '0') return fail(fmt::format("invalid leading zero in {}", pos_name(p)));
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t d = uint64_t(s[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. At v =
    // 1844674407370955161 the digit 5 still passes and gives UINT64_MAX; the digit 6 lowers the
    // bound to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return fail(fmt::format("value of {} exceeds u64::MAX", pos_name(p)));
    v = v * 10 + d;
  }
  s.remove_prefix(n);
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers may not
// carry leading zeros. Advances `s` past the identifiers.
Result<std::string> identifiers(std::string_view& s, Pos p) {
  // Scanning moves only this index; the caller's view is advanced once the whole list has been
  // accepted.
  size_t i = 0;
  for (;;) {
    size_t start = i;
    bool numeric = true;
    while (i < s.size() && is_ident_char(s[i])) {
      if (!semver_digit(s[i])) numeric = false;
      ++i;
    }
    // Reached for "", "a." and "a..b". A character that could not legally follow, as in "a.$", is
    // reported by itself rather than as an empty segment.
    if (i == start) {
      if (i < s.size() && s[i] != '.' && s[i] != '+' && s[i] != ',' && s[i] != ' ')
        return unexpected_at(s.substr(i), p);
      return fail(fmt::format("empty identifier segment in {}", pos_name(p)));
    }
    // In a pre-release "01" is refused, but "0" and "0a" pass; build metadata may contain "001".
    if (p == Pos::Pre && numeric && i - start > 1 && s[start] == '0')
      return fail(fmt::format("invalid leading zero in {}", pos_name(p)));
    if (i < s.size() && s[i] == '.') {
      // A dot commits the loop to another segment, which is why a trailing dot is an error.
      ++i;
      continue;
    }
    break;
  }
  std::string out(s.substr(0, i));
  s.remove_prefix(i);
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), semver_digit);
}

// Compares dot-separated identifier lists: numeric ones by value (then by length, so
// "01" and "1" stay distinct), numeric below alphanumeric, alphanumeric by bytes; a
// list that is a prefix of the other is lower.
std::strong_ordering cmp_identifiers(std::string_view a, std::string_view b) {
  // Each list is non-empty on entry; an exhausted list becomes empty.
  while (!a.empty() && !b.empty()) {
    size_t ea = a.find('.'), eb = b.find('.');
    // Without a dot, find gives npos and substr takes the whole remainder as the last identifier.
    std::string_view ia = a.substr(0, ea), ib = b.substr(0, eb);
    a = ea == std::string_view::npos ? std::string_view() : a.substr(ea + 1);
    b = eb == std::string_view::npos ? std::string_view() : b.substr(eb + 1);
    bool na = all_digits(ia), nb = all_digits(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      // Strips leading zeros but keeps one digit: "007" becomes "7", and for "000" the search
      // finds nothing, so the start is capped at index 2 and "0" remains.
      std::string_view ta = ia.substr(std::min(ia.find_first_not_of('0'), ia.size() - 1));
      std::string_view tb = ib.substr(std::min(ib.find_first_not_of('0'), ib.size() - 1));
      // With zeros stripped, the longer digit string is the larger number and equal lengths
      // compare as text. So "10" is above "9", and numbers too long for any integer type need no
      // conversion.
      c = ta.size() <=> tb.size();
      if (c == 0) c = ta <=> tb;
      if (c == 0) c = ia.size() <=> ib.size();
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia <=> ib;
    }
    if (c != 0) return c;
  }
  return !a.empty() ? std::strong_ordering::greater
                    : (!b.empty() ? std::strong_ordering::less : std::strong_ordering::equal);
}

// An empty pre-release is above every non-empty one.
std::strong_ordering cmp_pre(std::string_view a, std::string_view b) {
  // false orders below true, so the side with the empty pre-release comes out greater: 1.0.0 is
  // above 1.0.0-rc.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  return cmp_identifiers(a, b);
}

// Absent build metadata is below every present one.
std::strong_ordering cmp_build(std::string_view a, std::string_view b) {
  // The operands are swapped compared with cmp_pre, which turns the result round: 1.0.0 is below
  // 1.0.0+a.
  if (a.empty() || b.empty()) return b.empty() <=> a.empty();
  return cmp_identifiers(a, b);
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// Parses one comparator at the front of `s` (blanks already skipped); advances `s`.
Result<Comparator> comparator(std::string_view& s) {
  Comparator c;
  bool explicit_op = true;
  // The two-character operators are tested first; otherwise ">=" would be taken as ">" and the "="
  // left over would fail as a major version.
  if (s.starts_with(">=")) c.op = Op::GreaterEq, s.remove_prefix(2);
  else if (s.starts_with("<=")) c.op = Op::LessEq, s.remove_prefix(2);
  else if (s.starts_with('>')) c.op = Op::Greater, s.remove_prefix(1);
  else if (s.starts_with('<')) c.op = Op::Less, s.remove_prefix(1);
  else if (s.starts_with('=')) c.op = Op::Exact, s.remove_prefix(1);
  else if (s.starts_with('~')) c.op = Op::Tilde, s.remove_prefix(1);
  else if (s.starts_with('^')) c.op = Op::Caret, s.remove_prefix(1);
  else explicit_op = false;
  s = skip_blanks(s);

  // VersionReq::parse handles a requirement that starts with a wildcard itself, so one seen here
  // follows either an operator, as in ">*", or a comma, as in "1, *".
  if (!s.empty() && is_wildcard(s.front())) {
    if (explicit_op) return fail(fmt::format("unexpected wildcard after {}", pos_name(Pos::Op)));
    return fail("wildcard req (*) must be the only comparator in the version req");
  }
  QUIL_TRY(c.major, number(s, Pos::Major));
  bool wild = false;
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    if (!s.empty() && is_wildcard(s.front())) {
      s.remove_prefix(1);
      wild = true;
    } else {
      QUIL_TRY(uint64_t m, number(s, Pos::Minor));
      c.minor = m;
    }
  }
  if (s.starts_with('.') && (c.minor || wild)) {
    s.remove_prefix(1);
    if (!s.empty() && is_wildcard(s.front())) {
      s.remove_prefix(1);
      // After a wildcard minor only another wildcard may follow: "1.*.*" is accepted, "1.*.3" is
      // not.
      wild = true;
    } else if (wild) {
      return fail("unexpected character after wildcard in version req");
    } else {
      QUIL_TRY(uint64_t p, number(s, Pos::Patch));
      c.patch = p;
    }
  }
  // "1.2.*" becomes a Wildcard comparator with patch unset. With a written operator, as in
  // ">=1.*", the operator stays and the wildcard only leaves the field unset.
  if (wild && !explicit_op) c.op = Op::Wildcard;
  // A pre-release needs all three numbers. In "1.2-rc" the dash is left in place and the check at
  // the end reports it as unexpected after the minor version.
  if (c.patch && s.starts_with('-')) {
    s.remove_prefix(1);
    QUIL_TRY(c.pre, identifiers(s, Pos::Pre));
  }
  if (c.patch && s.starts_with('+')) {
    // Build metadata takes no part in matching; it is accepted and dropped.
    s.remove_prefix(1);
    QUIL_TRY(std::string ignored, identifiers(s, Pos::Build));
    (void)ignored;
  }
  s = skip_blanks(s);
  // The comma is left for VersionReq::parse to consume. Blanks alone do not separate comparators,
  // so ">=1.0 <2.0" fails at the "<".
  if (!s.empty() && s.front() != ',') {
    Pos after = c.patch ? Pos::Patch : (c.minor ? Pos::Minor : Pos::Major);
    if (wild) return fail("unexpected character after wildcard in version req");
    return fail(fmt::format("unexpected character '{}' after {}", char_text(s.front()), pos_name(after)));
  }
  return c;
}

// An unset minor or patch accepts any value, so "=1.2" takes 1.2.9 but not 1.3.0. The pre-release
// must be equal, and build metadata is not looked at.
bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

// The first differing number decides. An unset field means the whole range it spans is not
// greater: ">1.2" rejects 1.2.9 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return cmp_pre(v.pre, c.pre) > 0;
}

// Mirrors matches_greater: "<1.2" accepts 1.1.9 and rejects every 1.2.x.
bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return cmp_pre(v.pre, c.pre) < 0;
}

// Holds major and minor fixed and lets patch grow: ~1.2.3 takes 1.2.9 but neither 1.2.2 nor 1.3.0,
// and ~1 takes any minor.
bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return cmp_pre(v.pre, c.pre) >= 0;
}

bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  uint64_t minor = *c.minor;
  // With patch unset, ^1.2 takes 1.2 and higher minors, while ^0.2 takes only 0.2.x.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  // Reached only when all three numbers are equal, so the pre-release alone decides.
  return cmp_pre(v.pre, c.pre) >= 0;
}

// A pre-release version may only match through a comparator on its own
// major.minor.patch that itself names a pre-release.
bool pre_is_compatible(const Comparator& c, const Version& v) {
  // An unset optional never equals a number, so a partial comparator such as "1.2" cannot admit a
  // pre-release.
  return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return fail("empty string, expected a semver version");
  Version v;
  QUIL_TRY(v.major, number(s, Pos::Major));
  if (!s.starts_with('.')) {
    if (s.empty()) return fail("unexpected end of input while parsing minor version number");
    return fail(fmt::format("unexpected character '{}' after major version number", char_text(s.front())));
  }
  s.remove_prefix(1);
  QUIL_TRY(v.minor, number(s, Pos::Minor));
  if (!s.starts_with('.')) {
    if (s.empty()) return fail("unexpected end of input while parsing patch version number");
    return fail(fmt::format("unexpected character '{}' after minor version number", char_text(s.front())));
  }
  s.remove_prefix(1);
  QUIL_TRY(v.patch, number(s, Pos::Patch));
  if (s.starts_with('-')) {
    s.remove_prefix(1);
    QUIL_TRY(v.pre, identifiers(s, Pos::Pre));
  }
  // The build part comes after the pre-release. Since "-" is an identifier character, "1.0.0+a-b"
  // has the build "a-b" and no pre-release.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    QUIL_TRY(v.build, identifiers(s, Pos::Build));
  }
  if (!s.empty()) {
    Pos after = !v.build.empty() ? Pos::Build : (!v.pre.empty() ? Pos::Pre : Pos::Patch);
    return fail(fmt::format("unexpected character '{}' after {}", char_text(s.front()), pos_name(after)));
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Build metadata is ignored here, so 1.0.0+a and 1.0.0+b tie; operator<=> tells them apart.
std::strong_ordering cmp_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return cmp_pre(a.pre, b.pre);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = cmp_precedence(a, b); c != 0) return c;
  return cmp_build(a.build, b.build);
}

bool Comparator::matches(const Version& v) const {
  switch (op) {
    case Op::Exact:
    case Op::Wildcard: return matches_exact(*this, v);
    case Op::Greater: return matches_greater(*this, v);
    // The two tests complement each other for partial versions: for ">=1.2" the exact test covers
    // 1.2.x and the greater test covers 1.3.0 and up.
    case Op::GreaterEq: return matches_exact(*this, v) || matches_greater(*this, v);
    case Op::Less: return matches_less(*this, v);
    case Op::LessEq: return matches_exact(*this, v) || matches_less(*this, v);
    case Op::Tilde: return matches_tilde(*this, v);
    case Op::Caret: return matches_caret(*this, v);
  }
  return false;
}

std::string Comparator::to_string() const {
  std::string out;
  switch (op) {
    case Op::Exact: out = "="; break;
    case Op::Greater: out = ">"; break;
    case Op::GreaterEq: out = ">="; break;
    case Op::Less: out = "<"; break;
    case Op::LessEq: out = "<="; break;
    case Op::Tilde: out = "~"; break;
    case Op::Caret: out = "^"; break;
    case Op::Wildcard: break;
  }
  // Appended piece by piece: g++ 12 misreads `"." + std::to_string(n)` as an
  // overlapping copy (-Wrestrict) once it is inlined here.
  out += std::to_string(major);
  // A Wildcard comparator stops at its first unset field, so one parsed from "1.*.*" prints as
  // "1.*"; for other operators unset fields are left out.
  for (const auto& part : {minor, patch}) {
    if (part) {
      out += '.';
      out += std::to_string(*part);
    } else if (op == Op::Wildcard) {
      return out + ".*";
    }
  }
  if (!pre.empty()) {
    out += '-';
    out += pre;
  }
  return out;
}

Result<VersionReq> VersionReq::parse(std::string_view text) {
  std::string_view s = skip_blanks(text);
  if (s.empty()) return fail("unexpected end of input while parsing major version number");
  if (is_wildcard(s.front())) {
    std::string_view rest = skip_blanks(s.substr(1));
    // A lone wildcard gives an empty comparator list, which to_string prints as "*" again.
    if (rest.empty()) return VersionReq();
    if (rest.front() == ',') return fail("wildcard req (*) must be the only comparator in the version req");
    return fail("unexpected character after wildcard in version req");
  }
  VersionReq req;
  for (;;) {
    QUIL_TRY(Comparator c, comparator(s));
    req.comparators_.push_back(std::move(c));
    if (s.empty()) break;
    s.remove_prefix(1);  // the comma
    s = skip_blanks(s);
    // Catches a trailing comma, as in "1.0,".
    if (s.empty()) return fail("unexpected end of input while parsing major version number");
    // Tested only when more text follows a comma, so 32 comparators are accepted and a 33rd is
    // refused.
    if (req.comparators_.size() >= 32) return fail("excessive number of version comparators");
  }
  return req;
}

bool VersionReq::matches(const Version& v) const {
  for (const auto& c : comparators_)
    if (!c.matches(v)) return false;
  if (v.pre.empty()) return true;
  // ">=1.0.0-alpha" therefore accepts 1.0.0-beta but not 1.1.0-beta, although the latter passes
  // the comparator. An empty list has nothing to admit a pre-release, so "*" rejects them all.
  return std::any_of(comparators_.begin(), comparators_.end(),
                     [&](const Comparator& c) { return pre_is_compatible(c, v); });
}

std::string VersionReq::to_string() const {
  if (comparators_.empty()) return "*";
  std::string out;
  for (const auto& c : comparators_) {
    if (!out.empty()) out += ", ";
    out += c.to_string();
  }
  return out;
}

std::string normalize_version_text(std::string_view text) {
  size_t dash = text.find('-');
  std::string_view head = text.substr(0, dash);
  std::string_view tail = dash == std::string_view::npos ? std::string_view() : text.substr(dash);
  // Only dots before the first dash count, so those inside a pre-release do not matter. Text
  // without exactly three is returned unchanged and is not validated.
  if (std::count(head.begin(), head.end(), '.') != 3) return std::string(text);
  size_t d1 = head.find('.');
  size_t d2 = head.find('.', d1 + 1);
  size_t d3 = head.find('.', d2 + 1);
  std::string out;
  out.append(head.substr(0, d2));
  out.append(head.substr(d3));
  out.append(tail);
  return out;
}

}  // namespace quil_base::semver
