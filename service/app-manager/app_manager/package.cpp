#include "app_manager/package.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>

#include "hox_daemon/package/package.h"
#include "quil_base/async/blocking.h"
#include "quil_base/log/log.h"
#include "quil_client/named_data_client.h"
#include "quil_platform/temp_dir.h"

namespace app_manager::package {

namespace fs = std::filesystem;
using quil_base::Error;
using quil_base::ErrorCode;

namespace {
constexpr std::string_view kLogTarget = "app_manager::package";

// True when `inner` lies strictly below `base`, both in canonical form.
bool strictly_below(const fs::path& inner, const fs::path& base) {
  auto i = inner.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++i) {
    if (i == inner.end() || *i != *b) return false;
  }
  return i != inner.end();
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

bool PackageStore::may_remove(const fs::path& path) const {
  std::error_code ec;
  // The folder itself may be a link: judge where it leads, and also the link's own place.
  fs::path where = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path parent = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  for (const fs::path& base : {app_repo(), tmp()}) {
    fs::path b = fs::weakly_canonical(base, ec);
    if (ec) continue;
    if (strictly_below(where, b) && (parent == b || strictly_below(parent, b))) return true;
  }
  return false;
}

Result<void> PackageStore::remove_tree(const fs::path& path) const {
  if (!may_remove(path)) {
    std::string msg = fmt::format("refuse to remove folder outside app store! path={}", path.string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  return {};
}

asio::awaitable<Result<size_t>> download_dir(quil_client::NamedDataClient& client, const ObjectId& dir,
                                             const ObjectId& owner, const std::string& inner_path,
                                             const fs::path& dest) {
  auto op = client.get_dir(dir, owner, inner_path, dest);
  auto got = co_await std::move(op);
  if (!got) {
    QLOG_ERROR("download {}/{} to {} err {}", dir.to_string(), inner_path, dest.string(), got.error().to_string());
    co_return std::unexpected(got.error());
  }
  if (got->count == 0) {
    QLOG_INFO("not found any file in {}/{}/{}", owner.to_string(), dir.to_string(), inner_path);
  } else {
    QLOG_INFO("download {}/{}/{} to {} finish", owner.to_string(), dir.to_string(), inner_path, dest.string());
  }
  co_return size_t(got->count);
}

DirFetch client_dir_fetch(quil_client::NamedDataClient& client) {
  return [&client](const ObjectId& dir, const ObjectId& owner, const std::string& inner_path,
                   const fs::path& dest) { return download_dir(client, dir, owner, inner_path, dest); };
}

std::string service_inner_path(std::string_view target) { return fmt::format("service/{}.zip", target); }

Result<void> extract_package_zip(const fs::path& zip, const fs::path& target, const PackageStore& store) {
  if (exists_no_follow(target)) {
    auto removed = store.remove_tree(target);
    if (!removed) {
      QLOG_ERROR("remove target_folder failed! path={}, err={}", target.string(), removed.error().to_string());
      return std::unexpected(removed.error());
    }
    QLOG_INFO("remove exists target_folder success! dir={}", target.string());
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    QLOG_ERROR("create target_folder failed! path={}, err={}", target.string(), ec.message());
    return std::unexpected(Error::from_error_code(ec));
  }
  {
    std::ifstream in(zip, std::ios::binary);
    if (!in) {
      int e = errno != 0 ? errno : ENOENT;
      return std::unexpected(Error::from_errno(e));
    }
  }
  // The extractor stages the archive in a fresh folder beside `target` and swaps it in
  // whole; a refused archive leaves `target` as it is now: empty.
  auto pkg = hox_daemon::package::ServicePackage::new_package(zip, target.parent_path());
  Result<void> extracted = pkg ? pkg->extract(target) : Result<void>(std::unexpected(pkg.error()));
  if (!extracted) {
    const std::string& text = extracted.error().msg();
    QLOG_ERROR("extract zip to tmp_dir error, zip={}, tmp_dir={}, err={}", zip.string(), target.string(), text);
    return quil_base::err(ErrorCode::ZipError, text);
  }
  fs::remove(zip, ec);
  return {};
}

fs::path web_zip_path(const PackageStore& store, const ObjectId& dir) {
  return store.tmp() / (dir.to_string() + "-web.zip");
}

namespace {

// A fresh, empty folder beside `app_dir` that the download fills; staging folders that an
// earlier, killed download of the same folder left are removed first.
Result<fs::path> make_staging_folder(const fs::path& app_dir, const PackageStore& store) {
  const fs::path parent = app_dir.parent_path();
  // Built by fmt: g++ 12 takes `"." + name` inlined here for an overlapping copy
  // (-Wrestrict, a false positive of its std::string).
  const std::string prefix = fmt::format(".{}.new", app_dir.filename().string());
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) (void)store.remove_tree(it->path());
  }
  auto made = quil_platform::temp_dir::make_unique_dir(parent, prefix);
  if (!made) return std::unexpected(Error::from_error_code(made.error()));
  return *made;
}

// Fills the staging folder `app_dir` (steps 8 to 11).
asio::awaitable<Result<void>> fill_app_folder(const ObjectId& dir, const ObjectId& owner, const DirFetch& fetch,
                                              const fs::path& app_dir, const PackageStore& store,
                                              const std::string& target) {
  // 8, 9. Access control and dependent files.
  QUIL_CO_TRY_VOID(co_await fetch(dir, owner, "acl", app_dir / "acl"));
  QUIL_CO_TRY_VOID(co_await fetch(dir, owner, "dependent", app_dir / "dep"));
  // 10. The service package of this build target.
  const fs::path service_zip = app_dir / "service.dl";
  const fs::path service_dir = app_dir / "service";
  QUIL_CO_TRY(const size_t service, co_await fetch(dir, owner, service_inner_path(target), service_zip));
  if (service != 0) {
    QLOG_INFO("extract app service {} to {}", service_zip.string(), service_dir.string());
    QUIL_CO_TRY_VOID(co_await quil_base::async::run_blocking([&] { return extract_package_zip(service_zip, service_dir, store); }));
  }
  // 11. Web files: a zip, else a folder.
  const fs::path web_zip = web_zip_path(store, dir);
  const fs::path web_dir = app_dir / "web";
  QUIL_CO_TRY(const size_t web, co_await fetch(dir, owner, "web.zip", web_zip));
  if (web == 1) {
    QLOG_INFO("extract app web {} to {}", web_zip.string(), web_dir.string());
    QUIL_CO_TRY_VOID(co_await quil_base::async::run_blocking([&] { return extract_package_zip(web_zip, web_dir, store); }));
  } else {
    QUIL_CO_TRY_VOID(co_await fetch(dir, owner, "web", web_dir));
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> download_app_package(ObjectId dir, ObjectId owner, DirFetch fetch,
                                                   fs::path app_dir, const PackageStore& store,
                                                   std::string target) {
  // 7. The folder is only ever replaced whole: the download fills a staging folder beside
  // it, which is renamed into place once every step has succeeded. A failed or killed
  // download leaves the previous folder (or none), never a part of the new one.
  if (!store.may_remove(app_dir)) {
    std::string msg = fmt::format("refuse to remove folder outside app store! path={}", app_dir.string());
    QLOG_ERROR("{}", msg);
    co_return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  QUIL_CO_TRY(const fs::path staged, co_await quil_base::async::run_blocking([&] { return make_staging_folder(app_dir, store); }));
  auto filled = co_await fill_app_folder(dir, owner, fetch, staged, store, target);
  if (filled) filled = co_await quil_base::async::run_blocking([&] { return hox_daemon::package::replace_folder(staged, app_dir); });
  if (!filled) {
    (void)co_await quil_base::async::run_blocking([&] { return store.remove_tree(staged); });
    // The web zip lies outside the staging folder: a failed download leaves none behind.
    (void)co_await quil_base::async::run_blocking([&] {
      std::error_code ec;
      fs::remove(web_zip_path(store, dir), ec);
      return ec.value();
    });
    co_return std::unexpected(filled.error());
  }
  co_return Result<void>{};
}

}  // namespace app_manager::package
