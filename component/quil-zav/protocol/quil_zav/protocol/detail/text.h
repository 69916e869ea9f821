#pragma once
// The value forms the kinds' text and debug forms share.
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/debug_text.h"
#include "quil_base/codec/types.h"
#include "quil_zav/protocol/shared_device.h"

namespace quil_zav::protocol::detail {

// "Some(text)" or "None".
inline std::string opt_text(bool present, const std::string& text) {
  return present ? quil_base::base::some(text) : std::string(quil_base::base::kNone);
}

// The items' debug forms as a list.
template <class T>
std::string debug_list_of(const std::vector<T>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& i : items) texts.push_back(i.debug_string());
  return quil_base::base::debug_list(texts);
}

template <class T>
std::string debug_opt_list(const std::optional<std::vector<T>>& items) {
  return opt_text(items.has_value(), items ? debug_list_of(*items) : std::string());
}

}  // namespace quil_zav::protocol::detail
