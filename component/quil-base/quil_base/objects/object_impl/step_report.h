#pragma once
// The step-failure reports of the named-object codec, and the log texts its
// templates share.
//
// Every codec operation of a named object (descriptor, body, whole object) is a fixed
// sequence of named steps. A failing step writes one error record
//   "<method>/<step> error:<error>, obj_type:<n>, obj_type_code:<name>"
// under the target quil_base::objects::object_impl and returns the step's error
// unchanged; enclosing operations add their own record after it, innermost first.
// The obj_type and type code printed are the constants of the kind whose codec runs,
// never values read from the input. Texts are built only when error records pass the
// logger's level.
#include <cstdint>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_type.h"

namespace quil_base::objects::object_impl {

// The descriptor and whole-object codecs log here; the body codec under kBodyLogTarget.
inline constexpr std::string_view kImplLogTarget = "quil_base::objects::object_impl";
inline constexpr std::string_view kBodyLogTarget = "quil_base::objects::object";

// The constants a kind prints in its reports.
struct KindInfo {
  uint16_t obj_type;
  ObjectTypeCode type_code;
};

// Writes the step report of `kind` and hands `e` back unchanged (origin included).
Error report_step_error(std::string_view method, std::string_view step, const KindInfo& kind, Error e);
// The one-value report of an optional-field decode: "<text> error:<error>".
Error report_field_error(std::string_view text, Error e);

// A message that is the whole log record, at error or warning level.
void log_impl_error(std::string_view target, std::string_view msg);
void log_impl_warn(std::string_view target, std::string_view msg);
// True when records of that level pass the logger (warnings are built only then).
bool warn_enabled();

// Decimal text of an unsigned 128-bit number.
std::string u128_to_string(codec::u128 v);

// The failure of an own-context or whole-object encode into a buffer shorter than the
// measured size: OutOfLimit "[raw_encode] not enough buffer for <type>, obj_type:<n>,
// obj_type_code:<name>", not logged.
Error short_buffer_error(std::string_view type, const KindInfo& kind);

}  // namespace quil_base::objects::object_impl
