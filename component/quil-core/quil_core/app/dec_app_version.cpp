// Version selection over a DecApp's published versions.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/expect_body.h"
#include "quil_base/semver/semver.h"
#include "quil_core/app/dec_app.h"

namespace quil_core::app {

namespace {

// Same text as the target in dec_app.cpp; each constant has internal linkage, so the two
// definitions do not clash.
constexpr std::string_view kLogTarget = "quil_core::app::dec_app";

}  // namespace

namespace semver = quil_base::semver;

namespace app_dec_app_version {
namespace {

std::string pre_text(const std::optional<std::string>& pre) {
  return pre ? quil_base::base::some(quil_base::base::debug_str(*pre)) : std::string(quil_base::base::kNone);
}

// Computes the id afresh on each call. If that fails, the error's text stands in for the id, so a
// log line can still be built.
std::string id_text(const DecApp& app) {
  auto id = app.calculate_id();
  return id ? id->to_string() : id.error().to_string();
}

quil_base::Error logged(quil_base::ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return quil_base::Error(code, std::move(msg));
}
}  // namespace
}  // namespace app_dec_app_version

Result<std::pair<std::string, std::string>> DecApp::find_version(std::string_view req,
                                                                 const std::optional<std::string>& pre) const {
  // The requirement is parsed before the body is looked at, so a malformed one gives InvalidFormat
  // even for an app without a body.
  auto requirement = semver::VersionReq::parse(req);
  if (!requirement) {
    return std::unexpected(app_dec_app_version::logged(quil_base::ErrorCode::InvalidFormat,
                                  fmt::format("invalid semver request string! id={}, name={}, value={}, pre={}, {}",
                                              app_dec_app_version::id_text(*this), name(), req, app_dec_app_version::pre_text(pre), requirement.error().msg())));
  }
  QUIL_TRY(auto b, quil_base::objects::object_impl::expect_body(*this));

  struct Candidate {
    // Points at a key inside the body's map. That holds because the map is not changed during this
    // call, and the chosen key is copied into the result.
    const std::string* key;
    semver::Version version;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, dir] : b->content.source) {
    (void)dir;
    auto v = semver::Version::parse(semver::normalize_version_text(key));
    if (!v) {
      // One malformed published text must not hide every valid version: it is
      // logged and passed over.
      QLOG_ERROR("invalid semver string! id={}, name={}, value={}, pre={}, {}", app_dec_app_version::id_text(*this), name(), key,
                 app_dec_app_version::pre_text(pre), v.error().msg());
      continue;
    }
    // With pre "beta", the key "1.2.0-beta" goes on as 1.2.0, while "1.2.0-rc" is dropped without
    // a log line. Without pre, both are dropped.
    if (!v->pre.empty()) {
      // Only the one admitted pre-release counts, and then as its release.
      if (!pre || *pre != v->pre) continue;
      // Cleared before sorting and matching, since semver ranks 1.2.0-beta below 1.2.0. If both
      // keys are published they now compare equal, and the stable sort keeps "1.2.0" first because
      // it is the smaller map key.
      v->pre.clear();
    }
    candidates.push_back(Candidate{&key, std::move(*v)});
  }
  // Highest first; equal versions keep the map's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& c) { return c.version < a.version; });
  // The list runs from high to low, so the first match is the highest one. For "^1.0" over 2.0.0,
  // 1.2.0 and 1.0.0, the first is passed over and 1.2.0 is returned.
  for (const auto& c : candidates) {
    if (!requirement->matches(c.version)) continue;
    QLOG_INFO("app version matched: id={}, name={}, req={}, got={}, prev={}", app_dec_app_version::id_text(*this), name(), req, *c.key,
              app_dec_app_version::pre_text(pre));
    // The key is the text to look up in source; the second text lacks an admitted pre-release, so
    // key "1.2.0-beta" comes with "1.2.0".
    return std::pair<std::string, std::string>{*c.key, c.version.to_string()};
  }
  // Logged as a warning, so it does not go through the logged helper, which writes at error level.
  std::string msg = fmt::format("no matching semver found for app: id={}, name={}, req={}", app_dec_app_version::id_text(*this), name(), req);
  QLOG_WARN("{}", msg);
  return quil_base::err(quil_base::ErrorCode::NotFound, std::move(msg));
}

}  // namespace quil_core::app
