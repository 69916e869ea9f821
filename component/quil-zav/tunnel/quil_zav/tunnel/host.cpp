/*
 * Maps each builder kind to its fixed name; a value outside the enumerators falls past the switch
 * and reads as ConnectTunnelBuilder.
 */
#include "quil_zav/tunnel/host.h"

namespace quil_zav::tunnel {

std::string_view to_string(BuilderKind k) {
  switch (k) {
    case BuilderKind::ConnectStream: return "ConnectStreamBuilder";
    case BuilderKind::AcceptStream: return "AcceptStreamBuilder";
    case BuilderKind::ConnectTunnel: return "ConnectTunnelBuilder";
    case BuilderKind::AcceptTunnel: return "AcceptTunnelBuilder";
  }
  return "ConnectTunnelBuilder";
}

}  // namespace quil_zav::tunnel
