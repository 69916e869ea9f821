// A local restore of an archive of 1 MiB chunks (256 MiB by default) beside the plain
// file work of the same data in the same run: `unzip` of the same pack files followed
// by `cp` of the extracted files. The restore reads, verifies (pack hashes, chunk
// ids), hashes again in the chunk cache, writes each chunk through a synced temporary
// file and records it in the tracker database. QUIL_BENCH_CHUNKS sets the chunk count;
// the files go under QUIL_BENCH_DIR (default the temp folder). The archive is written
// by python's zipfile (stored entries, 64 chunks a pack).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quil_backup/backup/uni_restore_task.h"
#include "quil_base/base/encoding.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/unique_id.h"
#include "quil_platform/platform.h"
#include "quil_tracker_cache/sqlite/db.h"
#include "run_verdict.h"

namespace {

namespace fs = std::filesystem;

// Both benchmarks draw on one lazily built archive and time themselves by hand, so clearing old
// output and syncing stay outside the figures. The script below makes that archive: chunk i is the
// 32-byte SHA-256 of its number repeated 32768 times, giving 1 MiB, and 256 chunks fill 4 packs.
// An entry is named by its base-36 chunk id, the last three characters as folder, so an id ending
// in "con" goes under "con_/". The index lists each pack's hash and lengths. Each pass starts
// without its output folders, and a failed pass ends its benchmark through run_verdict.
constexpr const char* kBuilder = R"PY(
import hashlib, json, os, sys, zipfile
out, count, device_b58 = sys.argv[1], int(sys.argv[2]), sys.argv[3]
B36 = "0123456789abcdefghijklmnopqrstuvwxyz"
def b36(b):
    n = int.from_bytes(b, "big"); s = ""
    while n: n, r = divmod(n, 36); s = B36[r] + s
    return s
def name(i):
    t = b36(i); a = t[-3:]
    if a in ("con", "aux", "nul", "prn"): a += "_"
    return a + "/" + t[:-3]
os.makedirs(out, exist_ok=True)
files = []; total = 0
for p in range(0, count, 64):
    fn = "chunks-%d.zip" % (p // 64); path = os.path.join(out, fn); dl = 0
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(p, min(count, p + 64)):
            data = hashlib.sha256(b"%d" % i).digest() * (1 << 15)
            cid = bytes([0x5C]) + len(data).to_bytes(4, "little") + hashlib.sha256(data).digest()[:27]
            z.writestr(zipfile.ZipInfo(name(cid), (2026, 1, 1, 0, 0, 0)), data); dl += len(data)
    raw = open(path, "rb").read()
    files.append({"name": fn, "hash": hashlib.sha256(raw).hexdigest(), "file_len": len(raw), "data_len": dl})
    total += dl
zero = {"objects": {"count": 0, "bytes": 0}, "chunks": {"count": 0, "bytes": 0}}
data = {"objects": {"count": 0, "bytes": 0}, "chunks": {"count": count, "bytes": total}}
index = {"id": "bench", "time": "2026-01-01", "format": "Zip", "strategy": "Uni", "device_id": device_b58,
         "owner": None, "crypto": "None", "en_device_id": None, "data_folder": None, "object_files": [],
         "chunk_files": files, "meta": {"object": {"meta": {"data": data, "missing": zero, "error": zero}}, "key_data": []}}
json.dump(index, open(os.path.join(out, "index"), "w"))
)PY";

// Text that does not start with a number gives 0, and the builder then writes an index with no
// packs.
size_t chunk_count() {
  const char* v = std::getenv("QUIL_BENCH_CHUNKS");
  return v ? size_t(std::strtoul(v, nullptr, 10)) : 256;
}

// Returns the raw status of std::system; callers that check it take 0 as success.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

struct Data {
  fs::path base;
  fs::path archive;
  // Runs at process exit for the shared instance. The error_code overload keeps a failed removal
  // from throwing out of a destructor.
  ~Data() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// The first caller pays for building the archive, before its timed loop; later calls get the same
// folder.
Data& data() {
  static Data d = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Error);
    Data d;
    const char* dir = std::getenv("QUIL_BENCH_DIR");
    // The process id keeps two runs at the same time out of each other's files.
    d.base = fs::path(dir ? dir : fs::temp_directory_path().string()) /
             ("restore_bench_" + std::to_string(quil_platform::current_pid()));
    fs::remove_all(d.base);
    fs::create_directories(d.base);
    d.archive = d.base / "archive";
    const auto key = quil_base::crypto::PrivateKey::generate_secp256k1().public_key();
    const std::string label = "bench-device";
    auto uid = quil_base::objects::UniqueId::from_bytes_padded(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
    auto dev = quil_base::objects::object_impl::device_new(std::nullopt, uid, {}, {}, {}, key,
                                                           quil_base::objects::Area{}, 0)
                   .build();
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before python3 reads it.
    std::ofstream(d.base / "build.py") << kBuilder;
    // The device id goes into the index as its device_id. Without an archive neither benchmark can
    // measure, so a failed build ends the process.
    if (sh("python3 '" + (d.base / "build.py").string() + "' '" + d.archive.string() + "' " +
           std::to_string(chunk_count()) + " " + dev.calculate_id().value().to_string()) != 0)
      std::abort();
    return d;
  }();
  return d;
}

// Counts chunk payload only, without zip headers or the index: 256 chunks give 256 << 20 =
// 268435456 bytes.
uint64_t archive_bytes() { return uint64_t(chunk_count()) << 20; }

void BM_LocalRestore(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    const fs::path root = d.base / "root";
    fs::remove_all(root);
    // Flushes writes left by the build or an earlier pass, so their disk work does not fall into
    // the timed part.
    sh("sync");
    const auto start = std::chrono::steady_clock::now();
    auto status = quil_backup::restore::RestoreStatusManager::new_manager();
    quil_backup::backup::UniRestoreParams p{"bench", root.string(), "", d.archive, std::nullopt};
    auto r = quil_backup::backup::UniRestoreTask::run(
        p, status, nullptr,
        [&](const std::string& iso) -> quil_base::Result<std::unique_ptr<quil_tracker_cache::TrackerCache>> {
          QUIL_TRY(auto c, quil_tracker_cache::SqliteTrackerCache::open(root, iso));
          return std::make_unique<quil_tracker_cache::SqliteTrackerCache>(std::move(c));
        });
    // Taken before the result is checked, so error handling adds nothing to the time.
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    if (!r) {
      run_verdict::fail(state, r.error().to_string().c_str());
      return;
    }
    state.SetIterationTime(t.count());
  }
  // Reached only when all passes succeeded; three passes of 256 MiB count as 805306368 bytes.
  state.SetBytesProcessed(int64_t(state.iterations() * archive_bytes()));
}

void BM_UnzipThenCopy(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    const fs::path out = d.base / "unzipped", copy = d.base / "copied";
    fs::remove_all(out);
    // cp -r would put the tree inside an existing target, so the old copy has to go first.
    fs::remove_all(copy);
    sh("sync");
    const auto start = std::chrono::steady_clock::now();
    // The first pack that fails to unzip exits the shell with 1 and cp never runs. -o overwrites
    // without asking, so unzip cannot stop at a prompt.
    std::string cmd = "for f in '" + d.archive.string() + "'/*.zip; do unzip -q -o \"$f\" -d '" + out.string() +
                      "' || exit 1; done && cp -r '" + out.string() + "' '" + copy.string() + "'";
    if (sh(cmd) != 0) {
      run_verdict::fail(state, "unzip or cp failed");
      return;
    }
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(t.count());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * archive_bytes()));
}

// Manual time makes SetIterationTime the only source of the figure, and the fixed count limits the
// run to three full restores.
BENCHMARK(BM_LocalRestore)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// Same settings as the restore, so the two results can be compared directly.
BENCHMARK(BM_UnzipThenCopy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
