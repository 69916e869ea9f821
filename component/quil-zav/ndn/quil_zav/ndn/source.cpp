/*
 * Decides whether an offered source suits a filter, and renders both as text. check() tests the
 * device id against the id lists through listed(), and hands the cutting to covers_one() only when
 * the ids have not settled the answer.
 */
#include "quil_zav/ndn/source.h"

#include <algorithm>

namespace quil_zav::ndn {

namespace ndn_source {
namespace {

bool listed(const std::vector<DeviceId>& ids, const DeviceId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A cutting the covers rule cannot decide (a Raptor on either side) does not match.
bool covers_one(const channel::ChunkCodingDesc& desc, const std::vector<channel::ChunkCodingDesc>& wanted) {
  // An empty `wanted` runs no iteration, so an include_codec that is set but empty lets no cutting
  // through.
  for (const auto& w : wanted) {
    // The source's cutting must cover the wanted one, not the other way round.
    auto c = desc.covers(w);
    if (c && *c) return true;
  }
  return false;
}

template <class T, class F>
std::string list_text(const std::optional<std::vector<T>>& v, F f) {
  // An absent list prints None and an empty one Some([]), because check() treats the two
  // differently.
  if (!v) return "None";
  std::string s = "Some([";
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) s += ", ";
    s += f((*v)[i]);
  }
  return s + "])";
}

}  // namespace
}  // namespace ndn_source

DeviceId DownloadSource::target_id() const { return target.id(); }

std::string DownloadSource::to_string() const {
  return "DownloadSource{target:" + target_id().to_string() + ", codec_desc:" + codec_desc.to_string() + "}";
}

bool DownloadSourceFilter::check(const DownloadSource& source) const {
  const DeviceId id = source.target_id();
  // Exclusion is tested first, so an id in both lists is refused.
  if (exclude_target && ndn_source::listed(*exclude_target, id)) return false;
  if (include_target) {
    if (!ndn_source::listed(*include_target, id)) return false;
    return !include_codec || ndn_source::covers_one(source.codec_desc, *include_codec);
  }
  return include_codec && ndn_source::covers_one(source.codec_desc, *include_codec);
}

std::string DownloadSourceFilter::to_string() const {
  auto id_text = [](const DeviceId& id) { return id.to_string(); };
  auto desc_text = [](const channel::ChunkCodingDesc& d) { return d.to_string(); };
  return "DownloadSourceFilter{exclude_target:" + ndn_source::list_text(exclude_target, id_text) +
         ", include_target:" + ndn_source::list_text(include_target, id_text) +
         ", include_codec:" + ndn_source::list_text(include_codec, desc_text) + "}";
}

}  // namespace quil_zav::ndn
