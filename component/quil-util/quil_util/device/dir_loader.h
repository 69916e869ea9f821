#pragma once
// DirObjectsLoader: the raw bytes of every object file (extension "desc", any letter
// case) in one or more folders and all their sub-folders, undecoded. The walk never
// fails as a whole: each problem is logged (target quil_util::util::dir_loader) and the
// walk goes on.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace quil_util::device {

class DirObjectsLoader {
 public:
  DirObjectsLoader() = default;
  explicit DirObjectsLoader(std::vector<std::filesystem::path> roots) : roots(std::move(roots)) {}

  // Walks breadth first: all object files of a folder come before those of its
  // sub-folders, which are visited in the order found. Folder links are followed, but a
  // folder already walked (the same folder reached again through a link) is not walked
  // twice. Fills `objects`; every folder visited is appended to `roots`.
  void load();

  // The folders to walk, in order; after load, every folder visited.
  std::vector<std::filesystem::path> roots;
  // (file path, whole content) of each object file, in the order found.
  std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>> objects;
};

}  // namespace quil_util::device
