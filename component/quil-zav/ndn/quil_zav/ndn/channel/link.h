#pragma once
// What a session needs of its channel: the settings, the remote, and the three ways out
// (Interest and RespInterest as port-1 datagrams, PieceControl over the default tunnel).
// `Channel` implements it; tests give sessions a recording one.
#include <string>

#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/ndn/config.h"

namespace quil_zav::ndn::channel {

class ChannelLink {
 public:
  virtual ~ChannelLink() = default;
  virtual const ChannelConfig& config() const = 0;
  virtual const DeviceId& remote() const = 0;
  // "Channel{local:<id>, remote:<id>}"
  virtual std::string to_string() const = 0;
  // Send errors are dropped: the protocol's resends and time-outs recover.
  virtual void interest(const Interest& interest) = 0;
  virtual void resp_interest(const RespInterest& resp) = 0;
  virtual void send_piece_control(const PieceControl& control) = 0;
  // The next PieceControl sequence (never 0).
  virtual TempSeq gen_seq() = 0;
};

}  // namespace quil_zav::ndn::channel
