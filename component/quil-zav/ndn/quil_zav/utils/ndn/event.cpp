#include "quil_zav/utils/ndn/event.h"

#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/channel.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/upload/group.h"

namespace quil_zav::utils::ndn {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::utils::ndn::event";

}  // namespace

using quil_base::ErrorCode;
namespace channel = quil_zav::ndn::channel;
namespace chunk = quil_zav::ndn::chunk;
using quil_zav::ndn::NdnStack;
using quil_zav::ndn::UploadGroup;

namespace ndn_event {
namespace {

void answer(const std::shared_ptr<channel::Channel>& ch, const channel::Interest& interest, ErrorCode code) {
  channel::RespInterest resp;
  resp.session_id = interest.session_id;
  resp.chunk = interest.chunk;
  resp.err = code;
  ch->resp_interest(resp);
}
}  // namespace
}  // namespace ndn_event

asio::awaitable<quil_base::Result<void>> DefaultNdnEventHandler::on_interest(std::shared_ptr<NdnStack> stack,
                                                                             channel::Interest interest,
                                                                             std::shared_ptr<channel::Channel> ch) {
  if (!stack || !ch) co_return quil_base::err(ErrorCode::Interrupted, "user canceled");
  const auto& chunks = stack->chunk_manager();

  // Only chunks held here are served: the store's, or one whose live cache verified it
  // whole. The store is asked before any cache is made, so an Interest for an unknown id
  // allocates nothing.
  auto store = chunks->store();
  auto exists_op = store->exists(interest.chunk);
  const bool in_store = co_await std::move(exists_op);
  std::shared_ptr<chunk::cache::ChunkCache> cache;
  if (!in_store) {
    cache = chunks->cache_of(interest.chunk);
    if (!cache || !cache->stream()->readable()) {
      QLOG_DEBUG("{} ignore {} for chunk not held", ch->to_string(), interest.to_string());
      ndn_event::answer(ch, interest, ErrorCode::NotFound);
      co_return quil_base::err(ErrorCode::NotFound, "chunk not exists");
    }
  }

  auto filled = interest.prefer_type.fill(interest.chunk);
  if (!filled) {
    ndn_event::answer(ch, interest, filled.error().code());
    co_return std::unexpected(std::move(filled.error()));
  }
  if (filled->is_unknown()) {
    ndn_event::answer(ch, interest, ErrorCode::NotSupport);
    co_return quil_base::err(ErrorCode::NotSupport, "unknown coding");
  }

  if (!cache) {
    cache = chunks->create_cache(interest.chunk);
    auto load_op = cache->wait_loaded();
    const bool loaded = co_await std::move(load_op);
    if (!loaded && !cache->stream()->readable()) {
      ndn_event::answer(ch, interest, ErrorCode::NotFound);
      co_return quil_base::err(ErrorCode::NotFound, "chunk not exists");
    }
  }

  auto encoder = cache->stream()->create_encoder(*filled);
  if (!encoder) {
    ndn_event::answer(ch, interest, encoder.error().code());
    co_return std::unexpected(std::move(encoder.error()));
  }
  QUIL_CO_TRY(auto session, ch->upload(interest.chunk, interest.session_id, *filled, std::move(*encoder)));

  auto filed = UploadGroup::add_task_by_path(*stack->roots(), {}, session);
  if (!filed) {
    // Not in the tree, it would upload unseen: end it.
    session->cancel_upload(filed.error());
    co_return std::unexpected(std::move(filed.error()));
  }
  co_return quil_base::Result<void>{};
}

quil_base::Result<void> DefaultNdnEventHandler::on_unmatched_piece_data(std::shared_ptr<NdnStack>,
                                                                        const channel::PieceData&,
                                                                        std::shared_ptr<channel::Channel>) {
  return quil_base::err(ErrorCode::Interrupted, "no session downloading");
}

}  // namespace quil_zav::utils::ndn
