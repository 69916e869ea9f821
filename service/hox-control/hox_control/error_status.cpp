#include "hox_control/error_status.h"

#include <utility>

namespace hox_control {
quil_async_h1::Response error_response(quil_base::Error e) {
  quil_async_h1::Response res(error_code_to_status(e.code()));
  res.set_body(quil_async_h1::Body::from_json(e.to_json()));
  return res;
}

}  // namespace hox_control
