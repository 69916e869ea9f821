#include "sn_called.h"

namespace sn_called_test {

std::optional<quil_zav::protocol::SnCalled> called_from(const quil_zav::protocol::SnCall& call,
                                                        const quil_base::objects::DeviceId& sn) {
  if (!call.peer_info) return std::nullopt;
  return quil_zav::protocol::SnCalled{
      .seq = call.seq,
      .sn_peer_id = sn,
      .to_peer_id = call.to_peer_id,
      .reverse_endpoint_array = call.reverse_endpoint_array.value_or(std::vector<quil_base::base::Endpoint>{}),
      .active_pn_list = call.active_pn_list.value_or(std::vector<quil_base::objects::DeviceId>{}),
      .peer_info = *call.peer_info,
      .call_seq = call.seq,
      .call_send_time = call.send_time,
      .payload = call.payload};
}

}  // namespace sn_called_test
