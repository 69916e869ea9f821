#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and version requirements
// (comma-separated comparators), with the usual precedence and matching rules.
//
// Requirements follow the caret-by-default convention: "1.2" means ^1.2, that is
// >=1.2.0, <2.0.0. A version with a pre-release matches a requirement only when one of
// its comparators names the same major.minor.patch and itself carries a pre-release.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/error.h"

namespace quil_base::semver {

// A parsed version. `pre` and `build` hold the text after "-" and "+" (without the
// sign), empty when absent.
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;

  // Strict form: three decimal numbers without leading zeros, optional "-pre" and
  // "+build" of dot-separated [0-9A-Za-z-] identifiers. No blanks, no "v" prefix.
  // Fails with InvalidFormat; the message says what is wrong and where.
  static quil_base::Result<Version> parse(std::string_view text);

  // "1.2.3-rc.1+b5"
  std::string to_string() const;

  // Total order: major, minor, patch, pre-release precedence (a release is above its
  // pre-releases), then build metadata (absent first; identifiers compared like
  // pre-release ones). Versions compare equal only when their texts are equal, so a
  // stable sort keeps equal texts in input order.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
};

// Semantic-version precedence, which ignores build metadata (1.0.0+a == 1.0.0+b).
std::strong_ordering cmp_precedence(const Version& a, const Version& b);

enum class Op : uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

// One comparator: an operator and a version whose minor and patch may be absent
// (partial versions and wildcards). `pre` is only set when minor and patch are.
struct Comparator {
  Op op = Op::Caret;
  uint64_t major = 0;
  std::optional<uint64_t> minor;
  std::optional<uint64_t> patch;
  std::string pre;

  bool matches(const Version& v) const;
  std::string to_string() const;
};

class VersionReq {
 public:
  // One or more comparators separated by commas, blanks allowed around each. Forms:
  // =, >, >=, <, <=, ~, ^ followed by a full or partial version; a bare version (^);
  // wildcards * x X, "1.*", "1.2.*". A lone wildcard must be the only comparator.
  // An empty text fails. Fails with InvalidFormat.
  static quil_base::Result<VersionReq> parse(std::string_view text);

  // The requirement that every version without a pre-release satisfies ("*").
  static VersionReq star() { return VersionReq(); }

  bool matches(const Version& v) const;
  const std::vector<Comparator>& comparators() const { return comparators_; }
  // Comparators joined by ", "; "*" for the star requirement.
  std::string to_string() const;

 private:
  std::vector<Comparator> comparators_;
};

// Reads a four-part version text a.b.c.d as a.b.d (the third part dropped) in the text
// before the first "-"; any other text is returned unchanged. "1.0.0.615" gives
// "1.0.615", "2.3.0.7-preview" gives "2.3.7-preview", "1.0.0.5+b1" gives "1.0.5+b1".
std::string normalize_version_text(std::string_view text);

}  // namespace quil_base::semver
