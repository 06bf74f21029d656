// The layout of what `corvane-helper ctl` prints, from hand-made replies.
#include "helper/ctl_format.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::ctl {
namespace {

// An optional part that is unset loses its line: `bare` never sets system_proxy, so no "system
// proxy:" line is expected. No line for the start time is expected in either report, even though
// `bare` sets started_at_ms.
TEST(CtlFormatTest, StatusLeavesOutWhatFailed) {
  StatusReport full;
  full.service.set_status(daemon::ServiceStatus::FATAL);
  full.service.set_errormessage("boom");
  daemon::SystemProxyStatus proxy;
  proxy.set_available(true);
  full.system_proxy = proxy;
  tamrik::Settings settings;
  settings.set_core_running(true);
  settings.set_mode("tun");
  settings.add_gateway_tags("de-1");
  settings.add_gateway_tags("nl-1");
  // The quote inside the name shows that the selected value is written quoted and escaped, while
  // the stored tags stand bare between brackets.
  settings.set_selected("Nether\"lands");
  full.settings = settings;
  StatusReport bare;
  bare.service.set_status(daemon::ServiceStatus::IDLE);
  bare.started_at_ms = -62135596800000;
  // Present but empty settings still print their lines with default values; the empty mode leaves
  // two blanks after "mode:".
  bare.settings = tamrik::Settings();
  struct Case {
    const StatusReport* report;
    std::string want;
  };
  const Case cases[] = {
      {&full,
       "service: FATAL (boom)\n"
       "system proxy: available=true enabled=false\n"
       "auto-connect: false\ncore running: true\ngateway refused: false\n"
       "mode: tun (tun available: false)\n"
       "stored gateways: [de-1 nl-1] (selected \"Nether\\\"lands\")\n"},
      {&bare,
       "service: IDLE\nauto-connect: false\ncore running: false\ngateway refused: false\n"
       "mode:  (tun available: false)\nstored gateways: [] (selected \"\")\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStatus(*c.report), c.want);
}

// One instant is printed in three zones: 04:08:44 UTC plus 5:30 gives 09:38:44, and minus 5:00
// gives 23:08:44 on the day before. UTC is written as Z, not as +00:00.
TEST(CtlFormatTest, LocalTimeIsRFC3339WithTheZoneOffset) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned; afterwards `saved` only
  // tells whether TZ was set at all.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* zone;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", "2026-12-16T04:08:44Z"},
      {"Asia/Kolkata", "2026-12-16T09:38:44+05:30"},
      {"America/New_York", "2026-12-15T23:08:44-05:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    // The C library takes up the changed TZ here; without this call it may go on using the zone it
    // read earlier.
    tzset();
    EXPECT_EQ(FormatLocalTime(1797394124000), c.want) << c.zone;
  }
  // TZ belongs to the whole process, so it is put back for later tests. An unset TZ is removed
  // again, since an empty one is not the same thing. The checks above are EXPECTs, so a failure
  // still reaches this point.
  if (saved)
    setenv("TZ", keep.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// A star marks the item whose tag equals the group's selected tag. A delay of 0 prints no delay at
// all, and a tag wider than its column is kept whole, pushing the type to the right.
TEST(CtlFormatTest, GroupsMarkTheSelectedMemberAndShowDelays) {
  daemon::Groups groups;
  auto* group = groups.add_group();
  group->set_tag("proxy");
  group->set_type("selector");
  group->set_selected("nl-1");
  auto add = [&](const std::string& tag, int delay) {
    auto* item = group->add_items();
    item->set_tag(tag);
    item->set_type("trojan");
    item->set_urltestdelay(delay);
  };
  add("de-1", 0);
  add("nl-1", 87);
  add("a-tag-that-is-longer-than-the-column", 5);
  EXPECT_EQ(FormatGroups(groups),
            "proxy (selector) selected=nl-1\n"
            "    de-1                     trojan\n"
            "  * nl-1                     trojan  87ms\n"
            "    a-tag-that-is-longer-than-the-column trojan  5ms\n");
  EXPECT_EQ(FormatGroups(daemon::Groups()), "");
}

// An empty rule prints as "(final)", an empty domain falls back to the destination, and a
// connection with a closing time is left out.
TEST(CtlFormatTest, ConnectionsListOpenOnesAndCutLongHosts) {
  const std::string header = "HOST                                     NETWORK  OUTBOUND     RULE\n";
  daemon::ConnectionEvents events;
  auto add = [&](const std::string& domain, const std::string& destination, int64_t closed, const std::string& rule) {
    auto* c = events.add_events()->mutable_connection();
    c->set_domain(domain);
    c->set_destination(destination);
    c->set_closedat(closed);
    c->set_network("tcp");
    c->set_outbound("proxy");
    c->set_rule(rule);
  };
  add(std::string(39, 'a'), "", 0, "");
  // One character over the limit: 40 becomes 36 plus "...", which is again 39, the longest host
  // shown whole just above.
  add(std::string(40, 'b'), "", 0, "domain_suffix=example.com => route(proxy)");
  add("", "192.0.2.1:443", 0, "");
  add("closed.example", "", 1700000000000, "");
  events.add_events();  // an event without a connection
  EXPECT_EQ(FormatConnections(events),
            header + std::string(39, 'a') + "  tcp      proxy        (final)\n" + std::string(36, 'b') +
                "...  tcp      proxy        domain_suffix=example.com => route(proxy)\n" +
                "192.0.2.1:443                            tcp      proxy        (final)\n");
  // The header stays when nothing is open, unlike the groups listing, which becomes empty text.
  EXPECT_EQ(FormatConnections(daemon::ConnectionEvents()), header + "(no open connections)\n");
}

// Tags are padded to 12 columns and delays right-aligned in 4, so the 18-character tag shifts its
// own delay without being cut.
TEST(CtlFormatTest, LatencyIsSortedByDelay) {
  tamrik::LatencyReport report;
  auto add = [&](const std::string& tag, uint32_t delay) {
    auto* entry = report.add_gateways();
    entry->set_tag(tag);
    entry->set_delay_ms(delay);
  };
  add("slow", 1234);
  add("fast", 7);
  add("a-long-gateway-tag", 42);
  EXPECT_EQ(FormatLatency(report), "fast            7 ms\na-long-gateway-tag   42 ms\nslow         1234 ms\n");
  EXPECT_EQ(FormatLatency(tamrik::LatencyReport()), "no gateway answered\n");
}

}  // namespace
}  // namespace corvane::ctl
