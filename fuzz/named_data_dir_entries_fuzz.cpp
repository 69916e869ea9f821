// A directory's object list from a peer, selected under an inner path and joined under
// a destination folder: every key that the join accepts must name a path inside the
// destination, and every selected key must be what follows the inner path.
//
// Input: lines; the first is the inner path, the others are entry paths (NUL bytes
// kept).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quil_client/dir_entries.h"

namespace {

namespace fs = std::filesystem;
using quil_base::objects::InnerNodeInfo;
using quil_base::objects::ObjectId;
using quil_base::objects::UncheckedInnerPath;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = split_lines(text);
  const std::string_view inner = lines.front();

  quil_client::DirEntryMap map;
  for (size_t i = 1; i < lines.size() && i < 64; ++i) {
    ObjectId::Bytes b{};
    b[31] = uint8_t(i);
    map.insert_or_assign(UncheckedInnerPath(std::string(lines[i])), InnerNodeInfo{{}, ObjectId(b)});
  }

  bool exact = false;
  const auto selected = quil_client::dir_entries_under(map, inner, exact);
  check(selected.size() <= map.size());
  const auto inner_parts = quil_client::inner_path_components(inner);

  const fs::path dest = "/dest/root";
  for (const auto& [key, info] : selected) {
    // Every entry carries its own id, which leads back to the entry it came from.
    const std::string* found = nullptr;
    for (const auto& [k, v] : map)
      if (v == info) found = &k.unchecked_text();
    check(found != nullptr);
    const std::string& source = *found;
    const auto source_parts = quil_client::inner_path_components(source);
    const auto key_parts = quil_client::inner_path_components(key.unchecked_text());
    if (source_parts.size() == inner_parts.size()) {
      // An exact match keeps its text and sets the flag.
      check(exact);
      check(key.unchecked_text() == source);
    } else {
      // Under the inner path: its components, then the key's.
      check(source_parts.size() == inner_parts.size() + key_parts.size());
      for (size_t i = 0; i < inner_parts.size(); ++i) check(source_parts[i] == inner_parts[i]);
      for (size_t i = 0; i < key_parts.size(); ++i) check(source_parts[inner_parts.size() + i] == key_parts[i]);
    }

    auto rel = quil_client::dir_entry_relative_path(key.unchecked_text());
    if (!rel) {
      check(rel.error().msg() == "path outside dest");
      continue;
    }
    check(rel->is_relative());
    check(!rel->empty());
    for (const auto& part : *rel) {
      const std::string s = part.string();
      check(!s.empty() && s != "." && s != "..");
      check(s.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos);
    }
    const fs::path joined = (dest / *rel).lexically_normal();
    const std::string j = joined.string();
    check(j.starts_with("/dest/root/") && j.size() > dest.string().size() + 1);
    check(joined.lexically_relative(dest) == rel->lexically_normal());
  }
  return 0;
}
