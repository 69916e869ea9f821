/*
 * Serves an archive by forwarding each call to the one ObjectArchiveLoader in loader_ while mu_ is
 * held. The positions of the object and chunk enumerations are reached through that shared loader,
 * so all holders of the pointer advance and reset the same ones. meta is the exception: it goes
 * through index and then works on its own copy.
 */
#include "quil_backup/data/local_loader.h"

#include "quil_base/log/log.h"

namespace quil_backup::data {
namespace {
constexpr std::string_view kLogTarget = "quil_backup::data::local_loader";
}  // namespace

Result<std::shared_ptr<ArchiveDataLoader>> LocalDataLoader::new_loader(const std::filesystem::path& root,
                                                                      const std::optional<std::string>& password) {
  // A failed load returns here, before a LocalDataLoader exists. The object is built in place by
  // make_shared because its mutex makes it neither copyable nor movable.
  QUIL_TRY(auto loader, archive::ObjectArchiveLoader::load(root, password));
  return std::shared_ptr<ArchiveDataLoader>(std::make_shared<LocalDataLoader>(std::move(loader)));
}

Result<ObjectArchiveVerifyResult> LocalDataLoader::verify() {
  std::lock_guard lk(mu_);
  return loader_.verify();
}

ObjectArchiveIndex LocalDataLoader::index() {
  std::lock_guard lk(mu_);
  return loader_.index();
}

Result<nlohmann::json> LocalDataLoader::meta() {
  // index takes and releases mu_ itself. Locking here as well would deadlock, since std::mutex is
  // not recursive.
  auto idx = index();
  if (!idx.meta) {
    std::string msg = fmt::format("load meta info from index but not exists! index={}", idx.debug_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::NotFound, std::move(msg));
  }
  // idx is a local copy, so moving the value out leaves the index inside loader_ intact for the
  // next call.
  return std::move(*idx.meta);
}

void LocalDataLoader::reset_objects() {
  std::lock_guard lk(mu_);
  loader_.reset_objects();
}

Result<std::optional<ObjectArchiveInnerFile>> LocalDataLoader::next_object() {
  std::lock_guard lk(mu_);
  return loader_.next_object();
}

void LocalDataLoader::reset_chunks() {
  std::lock_guard lk(mu_);
  loader_.reset_chunks();
}

Result<std::optional<ObjectArchiveInnerFile>> LocalDataLoader::next_chunk() {
  std::lock_guard lk(mu_);
  return loader_.next_chunk();
}

Result<std::optional<ObjectArchiveInnerFile>> LocalDataLoader::get_object(const ObjectId& id) {
  std::lock_guard lk(mu_);
  return loader_.get_object(id);
}

Result<std::optional<ObjectArchiveInnerFile>> LocalDataLoader::get_chunk(const ChunkId& id) {
  std::lock_guard lk(mu_);
  return loader_.get_chunk(id);
}

}  // namespace quil_backup::data
