// The tracked forms of a routed stream and packet flow: every byte the
// copy loops move passes through their counters, also when a loop reads
// or writes the connection below directly.
#pragma once

#include <memory>

#include "core/adapter/outbound_manager.h"
#include "core/common/network/conn.h"
#include "core/experimental/clashapi/trafficontrol/manager.h"

namespace quorlane::trafficontrol {

class TCPConn final : public network::WrapperConn, public Tracker {
 public:
  TCPConn(network::ConnPtr counting, TrackerMetadata metadata, ManagerPtr manager)
      : WrapperConn(std::move(counting)), metadata_(std::move(metadata)), manager_(std::move(manager)) {}
  // Leaves the manager, then closes the connection below.
  Error Close() override;
  Error Cut() override {
    network::ResetWhenClosed(*this);
    return Close();
  }
  TrackerMetadata& Metadata() override { return metadata_; }

 private:
  TrackerMetadata metadata_;
  ManagerPtr manager_;
};

class UDPConn final : public network::WrapperPacketConn, public Tracker {
 public:
  UDPConn(network::PacketConnPtr counting, TrackerMetadata metadata, ManagerPtr manager)
      : WrapperPacketConn(std::move(counting)), metadata_(std::move(metadata)), manager_(std::move(manager)) {}
  Error Close() override;
  TrackerMetadata& Metadata() override { return metadata_; }

 private:
  TrackerMetadata metadata_;
  ManagerPtr manager_;
};

// Makes the tracker and joins it to the manager. The tracker keeps
// `metadata`, the record its relay shares (null: an empty record). A null
// outbound means the outbound manager's default.
std::shared_ptr<TCPConn> NewTCPTracker(network::ConnPtr conn, ManagerPtr manager,
                                       std::shared_ptr<adapter::InboundContext> metadata,
                                       const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                                       std::shared_ptr<adapter::Outbound> outbound);
std::shared_ptr<UDPConn> NewUDPTracker(network::PacketConnPtr conn, ManagerPtr manager,
                                       std::shared_ptr<adapter::InboundContext> metadata,
                                       const adapter::OutboundManager& outbound_manager, adapter::RulePtr rule,
                                       std::shared_ptr<adapter::Outbound> outbound);

}  // namespace quorlane::trafficontrol
