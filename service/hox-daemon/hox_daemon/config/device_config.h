#pragma once
// device-config.toml: the node's service list, read with toml++ and written by a small
// writer of our own that keeps the field order fixed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hox_daemon/config/service_config.h"
#include "quil_base/base/error.h"

namespace hox_daemon::config {

struct DeviceConfig {
  // Reads the service list from the file.
  static quil_base::Result<std::vector<ServiceConfig>> load(const std::filesystem::path& file);
  // Reads the service list from a document's text; `file` only names it in messages.
  static quil_base::Result<std::vector<ServiceConfig>> parse_text(std::string_view text, const std::filesystem::path& file);
  // The number of elements of the document's "service" array, valid or not; 0 when the
  // text is no such document. Logs nothing.
  static size_t count_entries(std::string_view text);
};

// Writes the list as device-config.toml text: one [[service]] section per entry, keys in
// the order id, name, fid, version, enable, target_state, sections separated by an
// empty line; an empty list is "service = []". Equal lists give identical texts.
// Fails with InvalidData for text fields that are not valid UTF-8.
quil_base::Result<std::string> write_device_config(const std::vector<ServiceConfig>& list);

// A TOML basic string ("..." with escapes) for valid UTF-8 text.
std::string toml_quote(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace hox_daemon::config
