// Service package install (unpack into a fresh folder and swap it in) of a 50 MiB zip,
// beside `unzip -q` of the same file in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hox_daemon/package/package.h"
#include "paired.h"
#include "quil_base/log/log.h"
#include "quil_platform/platform.h"
#include "run_verdict.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("daemon_package_bench_" + std::to_string(quil_platform::current_pid()));
  fs::path zip = dir / "svc.zip";
  bool ok = false;
  Fixture() {
    fs::create_directories(dir / "tmp");
    // 200 files of 256 KiB of random bytes (deflate cannot shrink them, so the zip is
    // 50 MiB) and 40 text files of 256 KiB that compress well.
    std::string cmd = std::string("python3") +
                      " -c \"import os, sys, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                      "for i in range(240):\n"
                      "    data = os.urandom(1 << 18) if i < 200 else (b'service line %d\\n' % i) * ((1 << 18) // 16)\n"
                      "    z.writestr('bin/part%03d.dat' % i, data)\n"
                      "z.close()\" " +
                      zip.string();
    ok = std::system(cmd.c_str()) == 0;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PackageInstall50MiB(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    run_verdict::fail(state, "could not build the zip");
    return;
  }
  quil_base::log::ScopedCapture quiet(quil_base::log::Level::Warn);
  auto pkg = hox_daemon::package::ServicePackage::new_package(f.zip, f.dir / "tmp");
  const fs::path ours_target = f.dir / "services" / "svc" / "hash";
  const fs::path anchor_target = f.dir / "unzip";
  paired::run(
      state,
      [&] {
        if (!pkg->extract(ours_target)) std::abort();
        fs::remove_all(ours_target);
      },
      [&] {
        std::string cmd = "unzip -q -o " + f.zip.string() + " -d " + anchor_target.string();
        if (std::system(cmd.c_str()) != 0) std::abort();
        fs::remove_all(anchor_target);
      },
      0.5);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(f.zip)));
}
BENCHMARK(BM_PackageInstall50MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
