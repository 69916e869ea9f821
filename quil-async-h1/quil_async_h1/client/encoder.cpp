#include "quil_async_h1/client/encoder.h"

#include <fmt/format.h>

namespace quil_async_h1::client {

IoResult<std::string> Encoder::compute_head(Request& request) {
  const Url& url = request.url();
  std::string head;
  head.reserve(128);
  head += method_name(request.method());
  head.push_back(' ');
  if (request.method() == Method::Connect) {
    // authority form; our URLs always have a host and a scheme with a default port
    head += url.host_str();
    head.push_back(':');
    head += std::to_string(url.port_or_known_default().value_or(0));
  } else {
    head += url.path();
    if (auto q = url.query()) {
      head.push_back('?');
      head += *q;
    }
  }
  head += " HTTP/1.1\r\n";

  Headers& h = request.headers();
  if (!h.contains("host")) {
    std::string host(url.host_str());
    if (url.port()) {
      host.push_back(':');
      host += std::to_string(*url.port());
    }
    h.insert("host", host);
  }
  if (request.method() == Method::Connect) h.insert("proxy-connection", "keep-alive");
  if (auto len = request.body().len()) h.insert("content-length", std::to_string(*len));
  else h.insert("transfer-encoding", "chunked");

  append_header_lines(head, h, true);
  head += "\r\n";
  return head;
}

std::string Encoder::debug_string() const {
  return fmt::format("Encoder {{ request: {}, state: {} }}", request_.debug_string(), state_debug());
}

}  // namespace quil_async_h1::client
