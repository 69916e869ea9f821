#include "quil_core/app/system.h"

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"

namespace quil_core::app {

namespace {
constexpr std::string_view kLogTarget = "quil_core::app::system";
}  // namespace

DecAppId init_system_dec_app_id() {
  // The name is fixed and short, so neither step can fail for a sound build.
  auto id = DecApp::generate_id(ObjectId(), kSystemDecAppName);
  if (!id) quil_base::panic("system dec app id: " + id.error().to_string());
  auto typed = DecAppId::try_from(*id);
  if (!typed) quil_base::panic("system dec app id: " + typed.error().to_string());
  return *typed;
}

const DecAppId& system_dec_app_id() {
  static const DecAppId id = [] {
    DecAppId v = init_system_dec_app_id();
    QLOG_INFO("init system dec app id: {}", v.to_string());
    return v;
  }();
  return id;
}

}  // namespace quil_core::app
