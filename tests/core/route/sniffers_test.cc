// The router's sniffer table over the flow's record: what a sniffer finds
// lands in the record, and whatever it answers, the record's earlier
// findings and sniff state come back whole.
#include "core/route/sniffers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/adapter/inbound_context.h"
#include "core/adapter/sniffer.h"

namespace quorlane::route {
namespace {

std::span<const std::byte> BytesOf(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(RouteSniffers, TableRunsTheSniffersOnTheRecord) {
  const adapter::SnifferTable saved = adapter::Sniffers();
  RegisterSniffers();
  const adapter::SnifferTable table = adapter::Sniffers();
  adapter::SetSnifferTable(saved);

  struct Case {
    const char* name;
    adapter::StreamSniffer sniffer;
    std::string_view data;
    bool needs_more;  // else: found when protocol is set, refused when not
    std::string protocol, domain;
  } cases[] = {
      {"found", table.http_host, "GET / HTTP/1.1\r\nHost: found.test:80\r\n\r\n", false, "http", "found.test"},
      {"needs more", table.http_host, "GET / HTTP/1.1\r\nHo", true, "", "kept.test"},
      {"refused", table.tls_client_hello, "not a handshake", false, "", "kept.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.sniffer, nullptr);
    adapter::InboundContext record;
    record.domain = "kept.test";
    record.client = "kept-client";
    auto state = std::make_shared<int>(7);
    record.sniff_context = state;
    Error err = c.sniffer(Context(), record, BytesOf(c.data));
    EXPECT_EQ(err.Is(adapter::ErrSniffNeedMoreData()), c.needs_more) << err.Text();
    EXPECT_EQ(!err, !c.protocol.empty()) << err.Text();
    EXPECT_EQ(record.protocol, c.protocol);
    EXPECT_EQ(record.domain, c.domain);
    EXPECT_EQ(record.client, "kept-client");
    EXPECT_EQ(record.sniff_context, state);
  }
}

}  // namespace
}  // namespace quorlane::route
