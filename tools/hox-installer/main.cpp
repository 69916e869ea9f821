// hox-installer: installs and activates a hox, the home server node of a quil zone.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "hox_installer/installer.h"
#include "hox_installer/runtime.h"
#include "quil_base/log/log.h"

int main(int argc, char** argv) {
  // The runtime reads its worker count once, when it starts.
  hox_installer::runtime::ensure_min_async_threads();
  int code;
  {
    hox_installer::runtime::Runtime rt(hox_installer::runtime::worker_count_from_env());
    code = hox_installer::async_main(rt, argc, argv);
    quil_base::log::flush();
  }
  // Every road ends the process here; the locks it holds are released with it.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
