#pragma once
// `DefaultNdnEventHandler`: what a stack does with an Interest that no upload session
// takes, and with piece data that matches no download, when its opener gave no handler.
#include <memory>

#include <asio/awaitable.hpp>

#include "quil_base/base/error.h"
#include "quil_zav/ndn/stack.h"

namespace quil_zav::utils::ndn {

// Serves a chunk only when the local store holds it or its live cache has verified it
// whole; otherwise RespInterest NotFound, and nothing is allocated for the id. The
// Interest's stream coding is completed for the chunk (start 0, step 1416, end
// ceil(length / |step|) where absent, given values kept); a raptor coding is answered
// NotSupport, an unknown one NotSupport "unknown coding". The upload session runs over
// the chunk's cache and is filed at the upload root. Pieces without a session:
// Interrupted "no session downloading".
class DefaultNdnEventHandler final : public quil_zav::ndn::NdnEventHandler {
 public:
  asio::awaitable<quil_base::Result<void>> on_interest(std::shared_ptr<quil_zav::ndn::NdnStack> stack,
                                                       quil_zav::ndn::channel::Interest interest,
                                                       std::shared_ptr<quil_zav::ndn::channel::Channel> channel) override;
  quil_base::Result<void> on_unmatched_piece_data(std::shared_ptr<quil_zav::ndn::NdnStack> stack,
                                                  const quil_zav::ndn::channel::PieceData& piece,
                                                  std::shared_ptr<quil_zav::ndn::channel::Channel> channel) override;
};

}  // namespace quil_zav::utils::ndn
