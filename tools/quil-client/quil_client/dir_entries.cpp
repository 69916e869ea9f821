/*
 * Selects directory entries by inner path and turns their keys into local paths. A shared splitter
 * cuts text into components, so selection and path checking agree on what a component is. Selected
 * keys are still raw text; prepare_dir_entry_path passes them through dir_entry_relative_path,
 * then walks the folders below the destination one by one, creating or resolving each before it
 * steps into it. An exact match skips that walk and uses the destination itself.
 */
#include "quil_client/dir_entries.h"

#include <string>
#include <system_error>

namespace quil_client {

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::objects::UncheckedInnerPath;

namespace client_dir_entries {
namespace {

constexpr std::string_view kSeparators = "/\\";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A component and where it ends in its text.
struct Component {
  std::string_view text;
  // Index just past the component: that of the separator after it, or the text's size.
  size_t end = 0;
};

// "a//b/." gives {a, 1} and {b, 4}: the empty part between the slashes and the final "." are
// dropped. The parts are views, so `text` must outlive them.
std::vector<Component> split_components(std::string_view text) {
  std::vector<Component> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(Component{part, end});
    start = end + 1;
  }
  return out;
}

Error outside_dest() { return Error(ErrorCode::InvalidParam, "path outside dest"); }

// Whether `p` is `base` or lies below it; both canonical.
bool lies_in(const std::filesystem::path& p, const std::filesystem::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    // A trailing empty element ("dir/") of the base matches anything.
    if (bi->empty()) continue;
    // Comparing whole elements keeps "/data/ab" from counting as below "/data/a", which a text
    // prefix test would accept.
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

}  // namespace
}  // namespace client_dir_entries

std::vector<std::string_view> inner_path_components(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& c : client_dir_entries::split_components(text)) out.push_back(c.text);
  return out;
}

DirEntryMap dir_entries_under(const DirEntryMap& object_map, std::string_view inner_path, bool& exact) {
  DirEntryMap out;
  const std::vector<client_dir_entries::Component> inner = client_dir_entries::split_components(inner_path);
  for (const auto& [path, info] : object_map) {
    const std::string& text = path.unchecked_text();
    const std::vector<client_dir_entries::Component> parts = client_dir_entries::split_components(text);
    if (parts.size() < inner.size()) continue;
    bool under = true;
    for (size_t i = 0; i < inner.size() && under; ++i) under = parts[i].text == inner[i].text;
    if (!under) continue;
    if (parts.size() == inner.size()) {
      exact = true;
      out.insert_or_assign(path, info);
      continue;
    }
    size_t pos = 0;
    // An empty inner path has no last component to index; the key is then the entry's whole text,
    // leading separators included.
    if (!inner.empty()) {
      pos = parts[inner.size() - 1].end;
      while (pos < text.size() && client_dir_entries::is_separator(text[pos])) ++pos;
    }
    // For inner path "docs/a" and entry "docs/a//b.txt", "a" ends at 6, the two separators move
    // `pos` to 8, and the key is "b.txt".
    out.insert_or_assign(UncheckedInnerPath(text.substr(pos)), info);
  }
  return out;
}

Result<std::filesystem::path> dir_entry_relative_path(std::string_view key) {
  // Tested on the raw key, because splitting drops empty parts and would turn "/x" into the
  // relative "x".
  if (!key.empty() && client_dir_entries::is_separator(key.front())) return std::unexpected(client_dir_entries::outside_dest());
  std::filesystem::path out;
  for (const auto& c : client_dir_entries::split_components(key)) {
    // Refused wherever it stands, even in "a/../b", which would end up inside.
    if (c.text == "..") return std::unexpected(client_dir_entries::outside_dest());
    if (c.text.find(':') != std::string_view::npos) return std::unexpected(client_dir_entries::outside_dest());
    if (c.text.find('\0') != std::string_view::npos) return std::unexpected(client_dir_entries::outside_dest());
    out /= std::string(c.text);
  }
  if (out.empty()) return std::unexpected(client_dir_entries::outside_dest());
  return out;
}

Result<std::filesystem::path> prepare_dir_entry_path(const std::filesystem::path& dest, std::string_view key,
                                                     bool exact) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (exact) {
    const fs::path parent = dest.parent_path();
    // A bare file name has an empty parent, and there is nothing to create for it.
    if (!parent.empty() && !fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(Error::from_error_code(ec));
    }
    return dest;
  }
  QUIL_TRY(const fs::path rel, dir_entry_relative_path(key));
  if (!fs::exists(dest, ec)) {
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
  }
  // canonical needs an existing path, so `dest` is created first.
  const fs::path base = fs::canonical(dest, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec));
  fs::path cur = base;
  for (const auto& part : rel.parent_path()) {
    fs::path next = cur / part;
    // The link itself is examined, not its target: a dangling link is not taken for a missing
    // folder and goes on to canonical, which fails.
    const fs::file_status st = fs::symlink_status(next, ec);
    // Tested before `ec`, since a missing name may set the error code as well.
    if (st.type() == fs::file_type::not_found) {
      fs::create_directory(next, ec);
      if (ec) return std::unexpected(Error::from_error_code(ec));
      cur = std::move(next);
      continue;
    }
    if (ec) return std::unexpected(Error::from_error_code(ec));
    // An existing folder or link: where it really leads must still be inside dest.
    fs::path real = fs::canonical(next, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    if (!client_dir_entries::lies_in(real, base)) return std::unexpected(client_dir_entries::outside_dest());
    if (!fs::is_directory(real, ec)) return std::unexpected(Error::from_error_code(std::make_error_code(std::errc::not_a_directory)));
    // The walk goes on from the resolved folder, so `cur` stays free of links and inside `base`
    // for the next part.
    cur = std::move(real);
  }
  fs::path file = cur / rel.filename();
  if (fs::is_symlink(fs::symlink_status(file, ec))) return std::unexpected(client_dir_entries::outside_dest());
  return file;
}

}  // namespace quil_client
