/*
 * Gives the display text of the build parameters and of the builder state; a value outside the
 * three known states reads as Closed, and a present but empty SN list prints as Some([]) rather
 * than None.
 */
#include "quil_zav/tunnel/builder/action.h"

namespace quil_zav::tunnel::builder {

std::string BuildTunnelParams::to_string() const {
  std::string sn = "None";
  if (remote_sn) {
    sn = "Some([";
    for (size_t i = 0; i < remote_sn->size(); ++i) {
      if (i) sn += ", ";
      sn += (*remote_sn)[i].debug_string();
    }
    sn += "])";
  }
  return "BuildTunnelParams{remote_sn: " + sn + ", remote_desc:" + (remote_desc ? "true" : "false") + "}";
}

std::string_view to_string(TunnelBuilderState s) {
  switch (s) {
    case TunnelBuilderState::Connecting: return "Connecting";
    case TunnelBuilderState::Establish: return "Establish";
    case TunnelBuilderState::Closed: return "Closed";
  }
  return "Closed";
}

}  // namespace quil_zav::tunnel::builder
