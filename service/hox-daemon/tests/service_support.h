#pragma once
// Fixture packages for the service tests: a package folder with package.cfg and small
// sh scripts, and zip files made by python's zipfile.
#include <string>

#include "daemon_test_support.h"
#include "hox_daemon/config/service_config.h"

namespace hox_daemon::test {

inline config::ServiceConfig service_config(const std::string& name, const std::string& fid, bool enable = true,
                                            config::ServiceState target = config::ServiceState::Run) {
  config::ServiceConfig c;
  c.id = "id-" + name;
  c.name = name;
  c.fid = fid;
  c.version = "1.0.0";
  c.enable = enable;
  c.target_state = target;
  return c;
}

// A base58 object id head used as fid in the fixtures.
inline constexpr const char* kFidA = "5aSixgLuT7jfRvJmuSHzjAaZ8jYSZvhzF2zdNgVXc1sw";
inline constexpr const char* kFidB = "5aSixgLuT7jfRvJmuSHzjAaZ8jYSZvhzF2zdNgVXc1sx";

// Zips the folder's content (python's zipfile) into `zip`.
inline void zip_folder(const TempDir& tmp, const fs::path& folder, const fs::path& zip) {
  ASSERT_EQ(run_python(tmp,
                       "import sys, os, zipfile\n"
                       "src, out = sys.argv[1], sys.argv[2]\n"
                       "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    for d, _, fs in os.walk(src):\n"
                       "        for f in fs:\n"
                       "            p = os.path.join(d, f)\n"
                       "            z.write(p, os.path.relpath(p, src))\n",
                       folder.string() + " " + zip.string()),
            0);
}

// The folder hash of a package folder, computed by python from its definition.
inline std::string python_folder_hash(const TempDir& tmp, const fs::path& folder) {
  std::string out;
  run_python(tmp,
             "import sys, os, hashlib\n"
             "root = sys.argv[1]\n"
             "files = []\n"
             "for d, dirs, fs in os.walk(root):\n"
             "    dirs[:] = [x for x in dirs if not x.startswith('.')]\n"
             "    files += [os.path.relpath(os.path.join(d, f), root).split(os.sep) for f in fs if not f.startswith('.')]\n"
             "h = hashlib.sha256()\n"
             "for parts in sorted(files):\n"
             "    h.update(open(os.path.join(root, *parts), 'rb').read())\n"
             "sys.stdout.write(''.join('%X' % b for b in h.digest()))\n",
             folder.string(), &out);
  return out;
}

}  // namespace hox_daemon::test
