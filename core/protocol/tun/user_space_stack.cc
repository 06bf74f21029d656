#include "core/protocol/tun/user_space_stack.h"

#include <boost/asio/post.hpp>

#include "core/common/network/io_pool.h"
#include "core/protocol/tun/lwip_endpoint.h"

namespace quorlane::tun {
namespace {

// The TCP checksum of a packet whose checksum field holds only the pseudo
// header's sum (the device left the rest to the receiver), made whole:
// lwIP checks every checksum.
void CompleteTcpChecksum(Packet& packet) {
  uint8_t* field = packet.L4() + 16;
  Store16(field, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, packet.L4(), packet.L4Len()))));
}

}  // namespace

UserSpaceStack::UserSpaceStack(StackOptions options) : SystemStack(std::move(options)) {}

UserSpaceStack::~UserSpaceStack() { (void)Close(); }

Error UserSpaceStack::OpenTcp(Family& family, bool v6) {
  if (!lwip_) {
    LwipEndpoint::Handlers handlers;
    // The stack outlives the endpoint's calls: it closes the endpoint on
    // the lwIP thread before it goes.
    handlers.output = [this](std::span<uint8_t> data) {
      Packet packet;
      // Only the listeners' connections leave; lwIP's own messages (router
      // solicitations, group reports) have nowhere to go.
      if (!packet.Parse(data) || packet.Protocol() != kProtoTCP || !packet.HasPorts()) return;
      if (ReturnTcp(packet, FamilyOf(packet.v6()), TcpNat::Clock::now(), false)) Send(packet);
    };
    handlers.admit = [this](uint16_t slot, bool v6) { return Nat()->Accept(slot, v6); };
    handlers.accepted = [this](std::shared_ptr<LwipConn> conn, uint16_t slot, const FlowKey& key) {
      HandOver(std::move(conn), slot, key, {}, key);
    };
    lwip_ = LwipEndpoint::Create(network::IoPoolFromContext(Options().ctx).Next(), std::move(handlers));
  }
  Error err;
  uint16_t port = 0;
  const uint32_t mtu = Options().device->Options().mtu;
  auto lwip = lwip_;
  if (!network::RunOnThreadOf(lwip->GetExecutor(), [&] { err = lwip->Open(family.a, v6, mtu, port); }))
    return Error::New("the user-space stack must be started off the I/O threads");
  if (err) return err;
  family.port = port;
  return {};
}

void UserSpaceStack::Send(Packet& packet) {
  // A full device drops a segment; TCP resends it.
  if (!merger_) {
    (void)Writer()->WritePacket({packet.Data(), packet.Len()});
    return;
  }
  if (!merger_->Add(packet)) {
    FlushMerged();
    if (!merger_->Add(packet)) {
      (void)Writer()->WritePacket({packet.Data(), packet.Len()});
      return;
    }
  }
  // The held segments go once lwIP's current burst is over.
  if (flush_posted_) return;
  flush_posted_ = true;
  boost::asio::post(lwip_->GetExecutor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      auto& stack = static_cast<UserSpaceStack&>(*self);
      stack.flush_posted_ = false;
      stack.FlushMerged();
    }
  });
}

void UserSpaceStack::FlushMerged() {
  if (merger_->Empty()) return;
  auto held = merger_->Take();
  (void)Writer()->WriteOffloaded(held.header, held.packet);
}

void UserSpaceStack::PrepareQueues() {
  if (Options().device->SegmentationOffload() && Options().device->VnetHeaderLen() == kOffloadHeaderLen)
    merger_ = std::make_unique<SegmentMerger>();
  // lwIP runs on one thread, so one queue feeds it.
  Options().device->KeepOneQueue();
}

network::Executor UserSpaceStack::QueueExecutor(uint32_t) { return lwip_->GetExecutor(); }

bool UserSpaceStack::DeliverTcp(Packet& packet, bool partial_checksum) {
  if (partial_checksum) CompleteTcpChecksum(packet);
  lwip_->Input({packet.Data(), packet.Len()});
  return false;
}

void UserSpaceStack::StartTcp() { lwip_->StartTimers(timers_); }

void UserSpaceStack::CloseTcp() {
  if (!lwip_) return;
  auto lwip = lwip_;
  network::RunOnThreadOf(lwip->GetExecutor(), [lwip] { lwip->Close(); });
  timers_.StopAll();
  if (!network::OnIoThread()) (void)timers_.Wait();
}

}  // namespace quorlane::tun
