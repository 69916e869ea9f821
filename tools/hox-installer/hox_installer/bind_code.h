#pragma once
// The bind code: a small JSON text with the bind service's addresses and its access
// token, printed on the console and drawn as a QR code for the owner's app; and the
// two lines that report a node that is bound already.
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"

namespace hox_installer {

// The code's template: ten lines, each ending with a line feed, the first one empty.
inline constexpr std::string_view kBindCodeTemplate =
    "\n"
    "{\n"
    "    \"flag\":\"quil\",\n"
    "    \"type\":\"bindHOX\",\n"
    "    \"data\":{\n"
    "      \"type\": \"HOX\",\n"
    "      \"ip\": ${ip_list},\n"
    "      \"access_token\": \"${access_token}\"\n"
    "    }\n"
    "}\n";

// Each address's text form ("192.168.1.5:1325", "[2001:db8::1]:1325") in double quotes.
std::vector<std::string> quote_addrs(std::span<const quil_base::base::SocketAddr> addrs);

// The template with its address list filled in and the token placeholder left as it
// is: the form that may be logged.
std::string bind_code_without_token(std::span<const quil_base::base::SocketAddr> addrs);
// The complete code. The token is written as the content of a JSON string (a token
// of letters and digits appears unchanged).
std::string bind_code(std::span<const quil_base::base::SocketAddr> addrs, std::string_view access_token);

// `data` as a QR code (modes chosen automatically, error correction L, the smallest
// version that holds it) drawn in text: one character per module column and two
// module rows (" ", "▀" upper dark, "▄" lower dark, "█" both dark), with a quiet
// zone of four light modules, rows joined by line feeds. InvalidInput when the data
// does not fit into any QR version at level L.
quil_base::Result<std::string> render_qr_text(std::string_view data);

// Prints the code, a line end, its QR drawing and a line end; logs the code without
// its token. When the code fits no QR code, a line saying so stands in its place.
void show_bind_code(std::ostream& out, std::span<const quil_base::base::SocketAddr> addrs,
                    std::string_view access_token);

// What the bind state reports of a bound node.
struct BoundNodeInfo {
  std::string device_id;  // the bound device's id text
  std::string owner_id;   // the zone owner's id text
};

// Given the bind state (nullopt when the node is not bound), prints "device: {}" and
// "zone's owner: {}" for a bound node and nothing otherwise; returns whether it is bound.
bool check_bind(std::ostream& out, const std::optional<BoundNodeInfo>& bound);

}  // namespace hox_installer
