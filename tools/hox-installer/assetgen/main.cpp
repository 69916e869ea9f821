// Build-time generator of the installer's asset table: reads the text assets of each
// target folder (a name missing from synology or wemb takes the default folder's file),
// makes the descriptor assets with our own codec from the deployment's fixed seeds,
// and writes one C++ source that holds every entry.
//
//   hox_installer_assetgen <assets folder> <output .cpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quil_util/device/builtin_devices.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

namespace assetgen_main {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kFolders[] = {"default", "synology", "wemb"};
constexpr const char* kTextNames[] = {"acl.toml", "app-manager.toml", "debug.toml", "gateway.toml", "hox-daemon.sh"};

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "hox_installer_assetgen: %s\n", msg.c_str());
  std::exit(1);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class T>
Bytes encode(const quil_base::Result<T>& obj, const char* what) {
  if (!obj) fail(fmt::format("{}: {}", what, obj.error().to_string()));
  auto bytes = obj->encode_to_vec();
  if (!bytes) fail(fmt::format("{}: {}", what, bytes.error().to_string()));
  return std::move(*bytes);
}

}  // namespace
}  // namespace assetgen_main

int main(int argc, char** argv) {
  if (argc != 3) assetgen_main::fail("usage: hox_installer_assetgen <assets folder> <output .cpp>");
  const fs::path src = argv[1];
  const fs::path out_path = argv[2];

  namespace dev = quil_util::device;
  const assetgen_main::Bytes repo_nightly = assetgen_main::encode(dev::builtin_repo_device("nightly"), "quil_repo.desc");
  const assetgen_main::Bytes repo_beta = assetgen_main::encode(dev::builtin_repo_device("beta"), "beta/quil_repo.desc");
  const assetgen_main::Bytes pn_nightly = assetgen_main::encode(dev::builtin_pn_device("nightly"), "pn.desc");
  const assetgen_main::Bytes pn_beta = assetgen_main::encode(dev::builtin_pn_device("beta"), "beta/pn.desc");
  const assetgen_main::Bytes app_repo = assetgen_main::encode(dev::builtin_app_repo_owner(), "app_repo.desc");

  std::map<std::string, assetgen_main::Bytes> entries;
  for (const char* folder : assetgen_main::kFolders) {
    const std::string f = folder;
    for (const char* name : assetgen_main::kTextNames) {
      fs::path own = src / f / name;
      entries[f + "/" + name] = assetgen_main::read_file(fs::exists(own) ? own : src / "default" / name);
    }
    entries[f + "/quil_repo.desc"] = repo_nightly;
    entries[f + "/beta/quil_repo.desc"] = repo_beta;
    entries[f + "/pn.desc"] = pn_nightly;
    entries[f + "/beta/pn.desc"] = pn_beta;
    entries[f + "/app_repo.desc"] = app_repo;
  }
  entries["default/runtime.toml"] = assetgen_main::read_file(src / "default" / "runtime.toml");

  // One array per distinct content.
  // Keyed by a view of the bytes, which the entries keep alive.
  const auto key = [](const assetgen_main::Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  std::map<std::string_view, size_t> blob_index;
  std::vector<const assetgen_main::Bytes*> blobs;
  for (const auto& [path, data] : entries) {
    if (blob_index.emplace(key(data), blobs.size()).second) blobs.push_back(&data);
  }

  std::string code;
  code += "// Generated at build time by hox_installer_assetgen; do not edit.\n";
  code += "#include \"hox_installer/asset_table.h\"\n\nnamespace hox_installer::asset::detail {\nnamespace {\n";
  for (size_t i = 0; i < blobs.size(); ++i) {
    code += fmt::format("const uint8_t kBlob{}[] = {{", i);
    for (size_t j = 0; j < blobs[i]->size(); ++j) {
      code += (j % 16 == 0) ? "\n    " : " ";
      code += fmt::format("0x{:02x},", (*blobs[i])[j]);
    }
    code += "\n};\n";
  }
  code += "}  // namespace\n\nconst AssetEntry kAssetEntries[] = {\n";
  for (const auto& [path, data] : entries) {
    code += fmt::format("    {{\"{}\", std::span<const uint8_t>(kBlob{})}},\n", path, blob_index.at(key(data)));
  }
  code += fmt::format("}};\nconst size_t kAssetEntryCount = {};\n\n}}  // namespace hox_installer::asset::detail\n",
                      entries.size());

  // Rewrite only when the content changed, so an unchanged table is not compiled again.
  std::error_code ec;
  if (fs::exists(out_path, ec)) {
    assetgen_main::Bytes old = assetgen_main::read_file(out_path);
    if (std::string(old.begin(), old.end()) == code) return 0;
  }
  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << code;
    if (!out) assetgen_main::fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) assetgen_main::fail("cannot rename " + tmp.string() + ": " + ec.message());
  return 0;
}
