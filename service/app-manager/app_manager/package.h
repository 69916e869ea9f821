#pragma once
// Application packages: the version's directory object fetched entry by entry into the
// application's folder of the local store ({root}/app_repo/<dir id>), and its zips
// unpacked there. Log target app_manager::package.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_base/objects/object_id.h"

namespace quil_client {
class NamedDataClient;
}

namespace app_manager::package {

using quil_base::Result;
using quil_base::objects::ObjectId;

// The places one download may write and remove: the application store and the temporary
// folder of a root folder. Nothing outside them is ever removed.
struct PackageStore {
  std::filesystem::path root;

  std::filesystem::path app_repo() const { return root / "app_repo"; }
  std::filesystem::path tmp() const { return root / "tmp"; }
  // True when the canonical form of `path` lies strictly below the canonical app_repo()
  // or tmp() (a symbolic link on the way counts where it leads).
  bool may_remove(const std::filesystem::path& path) const;
  // Removes `path` with everything in it after may_remove() said yes: InvalidParam
  // "refuse to remove folder outside app store! path={}" otherwise (nothing removed).
  // A removal failure is the system error as an Error.
  Result<void> remove_tree(const std::filesystem::path& path) const;
};

// One fetch of a directory's entries at an inner path into a destination: the number of
// entries selected (0 when nothing lies there), or the error.
using DirFetch = std::function<asio::awaitable<Result<size_t>>(
    const ObjectId& dir, const ObjectId& owner, const std::string& inner_path, const std::filesystem::path& dest)>;

// The client's get_dir with the owner to ask; logs the failure ("download {}/{} to {}
// err {}"), an empty selection ("not found any file in {}/{}/{}") or the finish
// ("download {}/{}/{} to {} finish"), and returns the count.
asio::awaitable<Result<size_t>> download_dir(quil_client::NamedDataClient& client, const ObjectId& dir,
                                             const ObjectId& owner, const std::string& inner_path,
                                             const std::filesystem::path& dest);
// download_dir over the client, as a DirFetch. The client must outlive every call.
DirFetch client_dir_fetch(quil_client::NamedDataClient& client);

// Where a download puts the version's web zip: {tmp}/<dir id>-web.zip.
std::filesystem::path web_zip_path(const PackageStore& store, const ObjectId& dir);

// The service zip of a build target inside a version's directory: "service/<target>.zip".
std::string service_inner_path(std::string_view target);

// Fills `app_dir` from the version's directory, strictly in this order: "acl" into acl;
// "dependent" into dep; the target's service zip into service.dl, unpacked into service
// when present; "web.zip" into {tmp}/<dir id>-web.zip, unpacked into web when it was
// found, else the "web" folder into web. All of it goes into a staging folder beside
// `app_dir` that replaces `app_dir` whole at the end; the first failure ends the download,
// removes the staging folder and the web zip (an existing `app_dir` stays as it was) and
// is returned.
// `app_dir` must lie below the store's app_repo().
// Blocking file work runs on the blocking pool. The arguments are taken by value: the
// download runs after the call returns. `store` must outlive it.
asio::awaitable<Result<void>> download_app_package(ObjectId dir, ObjectId owner, DirFetch fetch,
                                                   std::filesystem::path app_dir, const PackageStore& store,
                                                   std::string target);

// Replaces the folder `target` by the content of the zip file `zip`, then deletes the zip.
// The archive is unpacked by the daemon's package extractor: entries with "..", absolute
// or drive names, links or special files refuse the whole archive (ZipError with the
// extractor's text; the zip stays, `target` is left empty) and nothing is written
// outside `target`. `target` is removed first only when the store allows it. Blocking.
Result<void> extract_package_zip(const std::filesystem::path& zip, const std::filesystem::path& target,
                                 const PackageStore& store);

}  // namespace app_manager::package
