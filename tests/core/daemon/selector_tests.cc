// The wrapper's group calls over a core built with this build's selector:
// the group listing follows the selection, failures name the tag, and the
// next core built by the wrapper starts on the stored choice.
#include <gtest/gtest.h>

#include <future>

#include "core/daemon/started_service.h"
#include "tests/core/daemon/fakes.h"

namespace quorlane::daemon {
namespace {

using testing::CollectingStream;

// The default is the second member, so a listing that shows gw-b proves the default was read and
// not just the first entry taken. The outbound "direct" exists but is no member of "proxy", which
// the refused selection below needs.
constexpr const char* kGateways = R"({"outbounds":[
  {"type":"selector","tag":"proxy","outbounds":["gw-a","gw-b"],"default":"gw-b","interrupt_exist_connections":false},
  {"type":"direct","tag":"gw-a"},{"type":"direct","tag":"gw-b"},{"type":"direct","tag":"direct"}]})";

class SelectorWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Context base =
        kellu::Context(Context::Background(), include::InboundRegistry(), include::OutboundRegistry(),
                       include::EndpointRegistry(), include::DNSTransportRegistry(), include::ServiceRegistry());
    service_ = NewStartedService(base, std::make_shared<testing::RecordingHandler>(), false, 200);
  }
  // The result of CloseService is dropped because a wrapper that is already idle refuses the call
  // with an error, and a test may end in that state.
  void TearDown() override {
    (void)service_->CloseService();
    service_->Close();
  }
  Error Select(const std::string& group, const std::string& member) { return service_->SelectOutbound(group, member); }

  // Declared before service_, so it is destroyed after it: members go in reverse order, and the
  // directory outlives the wrapper.
  testing::TempWorkDir work_dir_;  // the cache file goes here
  std::shared_ptr<StartedService> service_;
};

TEST_F(SelectorWrapperTest, GroupsFollowTheSelectionAndTheNextCoreKeepsIt) {
  ASSERT_FALSE(service_->StartOrReloadService(kGateways, nullptr)) << service_->CurrentStatus().error_message;
  {
    CollectingStream<::daemon::Groups> stream;
    // SubscribeGroups returns only when its stream ends, so it runs on a thread of its own while
    // the test makes its selections.
    auto reader = std::async(std::launch::async, [&] { return service_->SubscribeGroups(stream); });
    ASSERT_TRUE(stream.WaitFor(1));
    auto first = stream.Messages()[0];
    ASSERT_EQ(first.group_size(), 1);
    const auto& group = first.group(0);
    EXPECT_EQ(group.tag(), "proxy");
    EXPECT_EQ(group.type(), "selector");
    EXPECT_TRUE(group.selectable());
    EXPECT_EQ(group.selected(), "gw-b") << "the default, nothing being stored";
    ASSERT_EQ(group.items_size(), 2);
    EXPECT_EQ(group.items(0).tag(), "gw-a");
    EXPECT_EQ(group.items(0).type(), "direct");

    // Neither refusal may send a listing. One would become message 1, still showing gw-b, and the
    // check for gw-a below would fail.
    EXPECT_EQ(Select("proxy", "direct").Text(), "outbound not found in selector: direct");
    EXPECT_EQ(Select("gw-a", "gw-b").Text(), "outbound is not a selector: gw-a");
    ASSERT_FALSE(Select("proxy", "gw-a"));
    ASSERT_TRUE(stream.WaitFor(2));
    EXPECT_EQ(stream.Messages()[1].group(0).selected(), "gw-a");
    stream.End();
    EXPECT_EQ(reader.get(), ErrCanceled());
  }

  // A reload builds a new core over the same cache file.
  ASSERT_FALSE(service_->StartOrReloadService(kGateways, nullptr)) << service_->CurrentStatus().error_message;
  CollectingStream<::daemon::Groups> stream;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeGroups(stream); });
  ASSERT_TRUE(stream.WaitFor(1));
  // The configuration still names gw-b as default, so gw-a can only come from the stored choice,
  // which wins over the default.
  EXPECT_EQ(stream.Messages()[0].group(0).selected(), "gw-a");
  stream.End();
  EXPECT_EQ(reader.get(), ErrCanceled());
}

}  // namespace
}  // namespace quorlane::daemon
