#pragma once
// What the test super nodes send a callee for a call they relay: the SnCalled made from
// the caller's SnCall, its payload unchanged.
#include <optional>
#include <vector>

#include "quil_zav/protocol/package.h"

namespace sn_called_test {

// The SnCalled that the SN `sn` sends the callee of `call`; none when the call does not
// carry the caller's Device (the callee could not answer it).
std::optional<quil_zav::protocol::SnCalled> called_from(const quil_zav::protocol::SnCall& call,
                                                        const quil_base::objects::DeviceId& sn);

}  // namespace sn_called_test
