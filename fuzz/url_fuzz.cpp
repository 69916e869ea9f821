// The URL parser over outside texts (configuration values, request targets and Host
// values, redirects): parse, from_parts, join, the query pairs and percent decoding.
//
// A parsed URL must parse back from its text to itself; from_parts must agree with
// parse of the joined text; a joined URL, a URL with its query replaced and a redacted
// URL must all be URLs that parse back to themselves, the redacted one without user
// info, query or fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quil_async_h1/server/decode.h"
#include "quil_base/base/url.h"
#include "quil_base/log/log.h"

namespace {

using quil_base::base::Url;

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

bool is_known_scheme(std::string_view s) { return s == "http" || s == "https" || s == "ws" || s == "wss"; }

// Checks what holds for every URL the parser gives.
void check_url(const Url& u) {
  FUZZ_CHECK(is_known_scheme(u.scheme()));
  FUZZ_CHECK(!u.path().empty() && u.path()[0] == '/');
  FUZZ_CHECK(!u.host_str().empty());
  if (u.port()) FUZZ_CHECK(u.port() != Url::default_port(u.scheme()));
  FUZZ_CHECK(u.port_or_known_default().has_value());
  auto again = Url::parse(u.as_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == u);
  FUZZ_CHECK(again->host_str() == u.host_str() && again->path() == u.path() && again->query() == u.query() &&
             again->port() == u.port() && again->username() == u.username() && again->password() == u.password() &&
             again->fragment() == u.fragment() && again->host_kind() == u.host_kind());

  const std::string redacted = u.redacted();
  auto r = Url::parse(redacted);
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(r->username().empty() && !r->password() && !r->query() && !r->fragment());
  FUZZ_CHECK(r->host_str() == u.host_str() && r->path() == u.path() && r->port() == u.port());

  // The pairs of a query are the same after the query is set to its own text.
  const auto pairs = u.query_pairs();
  for (const auto& [k, v] : pairs) FUZZ_CHECK(k.size() + v.size() <= u.query()->size());
  Url copy = u;
  copy.set_query(u.query());
  FUZZ_CHECK(copy == u);
  FUZZ_CHECK(copy.query_pairs() == pairs);
}

// Splits at the first two NUL bytes: scheme, authority, target.
void check_parts(std::string_view text) {
  const size_t a = text.find('\0');
  if (a == std::string_view::npos) return;
  const size_t b = text.find('\0', a + 1);
  if (b == std::string_view::npos) return;
  const std::string_view scheme = text.substr(0, a);
  const std::string_view authority = text.substr(a + 1, b - a - 1);
  const std::string_view target = text.substr(b + 1);
  auto parts = Url::from_parts(scheme, authority, target);
  auto joined = Url::parse(std::string(scheme) + "://" + std::string(authority) + std::string(target));
  FUZZ_CHECK(parts.has_value() == joined.has_value());
  if (!parts) return;
  FUZZ_CHECK(*parts == *joined);
  check_url(*parts);
  // A Host value the server accepts, with an origin-form target, can never bring user
  // info into the request's URL.
  if (scheme == "http" && !target.empty() && target[0] == '/' && quil_async_h1::server::is_valid_host_header(authority))
    FUZZ_CHECK(parts->username().empty() && !parts->password());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto u = Url::parse(text);
      if (u) check_url(*u);
      break;
    }
    case 1: check_parts(text); break;
    case 2: {
      // The base before the first NUL, the relative reference after it.
      const size_t cut = text.find('\0');
      if (cut == std::string_view::npos) break;
      auto base = Url::parse(text.substr(0, cut));
      if (!base) break;
      auto joined = base->join(text.substr(cut + 1));
      if (joined) check_url(*joined);
      break;
    }
    default: {
      const std::string decoded = quil_base::base::percent_decode(text);
      FUZZ_CHECK(decoded.size() <= text.size());
      // Decoding is undone by nothing else: a text without "%" stays as it is.
      if (text.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == text);
      break;
    }
  }
  return 0;
}
