// NamedDataClient::get_dir: the file entries of a Dir (all, or those under an inner
// path) written below a local folder, one after another.
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_client/dir_entries.h"
#include "quil_client/named_data_client.h"

namespace quil_client {

namespace {

constexpr std::string_view kLogTarget = "quil_client::named_data_client";
using quil_base::objects::DirBodyObjList;
using quil_base::objects::InnerNodeInfo;
using quil_base::objects::NDNObjectList;
using quil_base::objects::UncheckedInnerPath;

}  // namespace

namespace client_get_dir {
namespace {

// The File an entry names, from the Dir's body, checked to be that object.
Result<File> entry_file(const Dir& dir, const ObjectId& id) {
  // A Dir that travels without its body cannot name its files' contents.
  if (!dir.body) return quil_base::err(ErrorCode::InvalidFormat, "dir without body");
  const auto* list = std::get_if<DirBodyObjList>(&dir.body->content.value());
  if (!list) {
    QLOG_ERROR("dir chunk body not support!");
    return quil_base::err(ErrorCode::NotSupport);
  }
  auto found = list->find(id);
  if (found == list->end()) {
    QLOG_ERROR("cannot find id {} in dir obj!", id.to_string());
    return quil_base::err(ErrorCode::NotFound);
  }
  QUIL_TRY(auto decoded, File::raw_decode(found->second));
  QUIL_TRY(const auto actual, decoded.first.calculate_id());
  if (actual != id) {
    QLOG_ERROR("dir body holds object {} under id {}", actual.to_string(), id.to_string());
    return quil_base::err(ErrorCode::NotMatch, "object id mismatch");
  }
  return std::move(decoded.first);
}

// Writes one file entry to `path`: the file is created (or truncated) only once its
// File object is known to be good, filled, flushed (when `sync`) and closed. On failure
// the file keeps what was written.
asio::awaitable<Result<void>> write_entry(NamedDataClient& client, File file, std::filesystem::path path, bool sync) {
  auto opening = FileSink::open(std::move(path));
  QUIL_CO_TRY(auto sink, co_await std::move(opening));
  auto fetching = client.get_file(std::move(file), *sink);
  auto r = co_await std::move(fetching);
  if (r && sync) {
    auto flushing = sink->flush();
    r = co_await std::move(flushing);
  }
  auto closing = sink->close();
  auto closed = co_await std::move(closing);
  if (!r) co_return r;
  co_return closed;
}
}  // namespace
}  // namespace client_get_dir

asio::awaitable<Result<DirDownload>> NamedDataClient::get_dir(ObjectId dir_id, std::optional<ObjectId> owner,
                                                              std::optional<std::string> inner_path,
                                                              std::filesystem::path dest, DirFiles files) {
  QLOG_INFO("get dir by id {}, inner path {}", dir_id.to_string(), inner_path ? *inner_path : std::string("none"));
  auto looking = get_desc(dir_id, owner);
  QUIL_CO_TRY(auto obj, co_await std::move(looking));
  const Dir* dir = obj.get_if<Dir>();
  if (!dir) co_return quil_base::err(ErrorCode::NotMatch);
  const auto* list = std::get_if<NDNObjectList>(&dir->desc.desc_content.obj_list.value());
  if (!list) {
    QLOG_ERROR("Object List in chunk not support");
    co_return quil_base::err(ErrorCode::NotSupport);
  }

  bool exact = false;
  DirEntryMap entries = inner_path ? dir_entries_under(list->object_map, *inner_path, exact) : list->object_map;
  // One entry after another, in key order, so that a failure always stops at the same
  // place.
  std::vector<std::pair<const UncheckedInnerPath*, const InnerNodeInfo*>> ordered;
  ordered.reserve(entries.size());
  for (const auto& [key, info] : entries) ordered.emplace_back(&key, &info);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });

  for (const auto& [key, info] : ordered) {
    const ObjectId* id = std::get_if<ObjectId>(&info->node.value());
    if (!id) {
      QLOG_WARN("quil client not support node type");
      continue;
    }
    // The File is taken from the body and checked before anything is created for the
    // entry, so that a bad entry never truncates a file that is already there.
    QUIL_CO_TRY(auto file, client_get_dir::entry_file(*dir, *id));
    QUIL_CO_TRY(auto path, prepare_dir_entry_path(dest, key->unchecked_text(), exact));
    auto writing = client_get_dir::write_entry(*this, std::move(file), std::move(path), files == DirFiles::Synced);
    QUIL_CO_TRY_VOID(co_await std::move(writing));
  }
  co_return DirDownload{*dir, entries.size()};
}

}  // namespace quil_client
