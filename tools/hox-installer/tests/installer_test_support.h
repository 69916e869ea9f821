#pragma once
// Helpers of the installer's tests: temporary folders, file reads, python's tomllib as
// an independent TOML reader, and running the installer program itself.
#ifdef QUIL_HOX_INSTALLER
#include "tests/meta_service.h"
#endif
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quil_platform/process.h"
#include "quil_testing/files.h"

namespace hox_installer::test {

namespace fs = std::filesystem;

struct TempDir : quil_testing::TempDir {
  TempDir() : quil_testing::TempDir("hox_installer_test_") {}
};

using quil_testing::read_text;
inline std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::string s = read_text(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}
using quil_testing::write_text;

// Every regular file under the folder with its bytes, by path relative to it.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_text(e.path());
  }
  return out;
}

// The text of every log file of the installer's run(s) under the root.
inline std::string installer_logs(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (fs::directory_iterator it(root / "log" / "app" / "hox-installer", ec), end; !ec && it != end; it.increment(ec))
    all += read_text(it->path());
  return all;
}

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program with the given arguments (environment passed through env(1), which
// also clears QUIL_CHANNEL so every run starts from the default channel unless set).
inline RunResult run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                             const fs::path& cwd = {}) {
  TempDir io;
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "QUIL_CHANNEL", "-u", "QUIL_CONSOLE_LOG_LEVEL",
                                   "-u", "QUIL_FILE_LOG_LEVEL"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), args.begin(), args.end());
  quil_platform::process::Command cmd(argv, cwd);
  cmd.stdout_file = io.path() / "out";
  cmd.stderr_file = io.path() / "err";
  RunResult r;
  auto child = quil_platform::process::spawn(cmd);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().message();
    return r;
  }
  auto st = child->wait();
  if (st && st->code) r.code = *st->code;
  r.out = read_text(io.path() / "out");
  r.err = read_text(io.path() / "err");
  return r;
}

#ifdef QUIL_HOX_INSTALLER
// A meta service address that refuses connections, on loopback.
inline constexpr const char* kClosedMetaService = "QUIL_META_URL=http://127.0.0.1:9";

// The meta service of a run that names none: one loopback fake shared by the whole
// test program, holding no objects, so that no run reaches past this machine and a
// device-config read ends at once with "not found" (a refused connection would be
// retried after pauses). The caller's own QUIL_META_URL, later on the env(1) line, wins.
inline std::string default_meta_service() {
  static quil_meta_test::MetaService service;
  return "QUIL_META_URL=" + service.url();
}

inline RunResult run_installer(std::vector<std::string> args, const std::vector<std::string>& env = {},
                               const fs::path& cwd = {}) {
  args.insert(args.begin(), QUIL_HOX_INSTALLER);
  std::vector<std::string> full_env = {default_meta_service()};
  full_env.insert(full_env.end(), env.begin(), env.end());
  return run_program(args, full_env, cwd);
}
#endif

// The id of a process that has ended (and been reaped): a writer that is gone.
inline uint32_t ended_pid() {
  auto child = quil_platform::process::spawn(quil_platform::process::Command({"/bin/true"}));
  if (!child) return 0;
  (void)child->wait();
  return child->pid();
}

// One entry of a package zip. With `mode` (permission bits such as 0755) the entry
// carries it as a Unix file's external attributes; without, zipfile's default (0600).
struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0;
};

// Writes a zip file holding the given entries, with python's zipfile; false when python
// fails. Contents pass through files, so they may be of any size.
inline bool write_package_zip(const fs::path& zip, const std::vector<ZipEntry>& entries) {
  TempDir parts;
  std::vector<std::string> args = {QUIL_PYTHON, "-c",
                                   "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                   "    for i in range(2, len(sys.argv), 3):\n"
                                   "        name, part, mode = sys.argv[i], sys.argv[i + 1], int(sys.argv[i + 2], 8)\n"
                                   "        data = open(part, 'rb').read()\n"
                                   "        if not mode:\n"
                                   "            z.writestr(name, data)\n"
                                   "            continue\n"
                                   "        info = zipfile.ZipInfo(name)\n"
                                   "        info.create_system = 3\n"
                                   "        info.external_attr = (0o100000 | mode) << 16\n"
                                   "        z.writestr(info, data)\n",
                                   zip.string()};
  for (size_t i = 0; i < entries.size(); ++i) {
    const fs::path part = parts.path() / std::to_string(i);
    write_text(part, entries[i].content);
    args.push_back(entries[i].name);
    args.push_back(part.string());
    std::string octal;
    for (unsigned m = entries[i].mode; m; m >>= 3) octal.insert(octal.begin(), char('0' + (m & 7)));
    args.push_back(octal.empty() ? "0" : octal);
  }
  fs::create_directories(zip.parent_path());
  return run_program(args).code == 0;
}

// The package id of the "hox-daemon" entry that seed_local_daemon_repo writes.
inline constexpr const char* kLocalDaemonFid = "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCx";

// A local repository store under the root (what the "solo" target reads): a
// device-config.toml whose only entry is an enabled "hox-daemon" of version 1.2.3, and
// its package, a zip of the given entries; false when the zip cannot be written.
inline bool seed_local_daemon_repo(const fs::path& root, const std::vector<ZipEntry>& package) {
  const fs::path store = root / "repo_store";
  write_text(store / "device-config.toml", std::string("[[service]]\n"
                                                       "id = \"5aSixgLwnWbmPFXUt4WqVqDDHsvGwUZFGX5A6QmNzcEX\"\n"
                                                       "name = \"hox-daemon\"\n"
                                                       "fid = \"") +
                                               kLocalDaemonFid +
                                               "/pkg.zip\"\nversion = \"1.2.3\"\nenable = true\ntarget_state = \"Run\"\n");
  return write_package_zip(store / kLocalDaemonFid / "pkg.zip", package);
}

// python's tomllib reading the file, as JSON; nullopt when it refuses the file.
inline std::optional<nlohmann::json> tomllib_load(const fs::path& file) {
  auto r = run_program({QUIL_PYTHON, "-c",
                        "import json, sys, tomllib\n"
                        "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                        file.string()});
  if (r.code != 0) return std::nullopt;
  return nlohmann::json::parse(r.out);
}

inline bool python_has_tomllib() { return run_program({QUIL_PYTHON, "-c", "import tomllib"}).code == 0; }

}  // namespace hox_installer::test
