/*
 * Checks the JSON text that tracked connections are reported in, from single fields up to whole
 * snapshots. The first tests cover the time and process-owner fields alone. Later ones fill a
 * record or a snapshot by hand, turn it into text, and compare that text exactly or parse it again
 * with nlohmann::json to look at single values. Start times are written in the local zone, so
 * tests that compare them hold a ZoneGuard while the text is made.
 */
#include "core/experimental/clashapi/trafficontrol/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "tests/core/adapter/text_rule.h"

namespace quorlane::trafficontrol {
namespace {

using boost::asio::ip::make_address;
using Clock = std::chrono::system_clock;

// Sets the local zone for one test and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The value is copied into a string because the setenv below may invalidate the pointer getenv
    // returned. An unset TZ leaves old_ empty, which is not the same as a TZ set to an empty
    // string. The environment belongs to the whole process, so no other thread may use it
    // meanwhile.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps the zone it parsed last; tzset makes it read TZ again.
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

adapter::RulePtr MakeRule(std::string text) {
  return std::make_shared<adapter::testing::TextRule>(std::move(text), "gw");
}

TEST(TrackerJSON, TimeForm) {
  const auto base = Clock::time_point(std::chrono::seconds(1'700'000'000));  // 2023-11-14T22:13:20Z
  // POSIX zone strings count hours west of Greenwich, so the signs look reversed: "IST-5:30" lies
  // east and turns 22:13:20 into 03:43:20 on the next day, while "EST+5" gives 17:13:20 and
  // -05:00. The fraction drops its trailing zeros, so 120'000'000 ns becomes ".12", and a zero
  // fraction loses its dot too. The nanosecond offsets compile only where system_clock ticks that
  // finely, as in libstdc++.
  struct Case {
    const char* zone;
    Clock::duration offset;
    std::string want;
  } cases[] = {
      {"UTC", {}, "2023-11-14T22:13:20Z"},
      {"UTC", std::chrono::nanoseconds(120'000'000), "2023-11-14T22:13:20.12Z"},
      {"UTC", std::chrono::nanoseconds(5), "2023-11-14T22:13:20.000000005Z"},
      {"IST-5:30", {}, "2023-11-15T03:43:20+05:30"},
      {"EST+5", std::chrono::microseconds(1), "2023-11-14T17:13:20.000001-05:00"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatTime(base + c.offset), c.want) << c.zone;
  }
}

TEST(TrackerJSON, OwnerText) {
  // A path comes before a package name, and of several packages the first is shown. A user name
  // replaces the id in the parentheses, -1 counts as no id, and an id with nothing in front of it
  // stands bare, as in "42".
  struct Case {
    std::string name;
    std::optional<adapter::ConnectionOwner> owner;
    std::string want;
  } cases[] = {
      {"no process information", std::nullopt, ""},
      {"path only", adapter::ConnectionOwner{1, -1, "", "/usr/bin/curl", {}}, "/usr/bin/curl"},
      {"path and user id", adapter::ConnectionOwner{1, 1000, "", "/usr/bin/curl", {}}, "/usr/bin/curl (1000)"},
      {"path and user name", adapter::ConnectionOwner{1, 1000, "ana", "/usr/bin/curl", {}}, "/usr/bin/curl (ana)"},
      {"package instead of path", adapter::ConnectionOwner{1, -1, "", "", {"org.app", "x"}}, "org.app"},
      {"only a user id", adapter::ConnectionOwner{1, 42, "", "", {}}, "42"},
      {"nothing known", adapter::ConnectionOwner{1, -1, "", "", {}}, ""},
  };
  for (const auto& c : cases) {
    adapter::InboundContext metadata;
    if (c.owner) metadata.EditIdentity().process_info = std::make_shared<adapter::ConnectionOwner>(*c.owner);
    EXPECT_EQ(OwnerText(metadata), c.want) << c.name;
  }
}

TEST(TrackerJSON, RecordForm) {
  ZoneGuard zone("UTC");
  TrackerMetadata record;
  record.id = UUID{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  record.metadata->EditIdentity().inbound = "tun-in";
  record.metadata->EditIdentity().inbound_type = "tun";
  record.metadata->EditIdentity().network = constant::Network::kTCP;
  record.metadata->EditIdentity().source = network::Socksaddr(make_address("172.19.0.1"), 50123);
  record.metadata->destination = network::Socksaddr(make_address("2001:db8:0:0::1"), 443);
  record.metadata->domain = "sniffed.example";
  record.created_at = Clock::time_point(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(250);
  record.upload = std::make_shared<std::atomic<int64_t>>(12);
  record.download = std::make_shared<std::atomic<int64_t>>(34);
  record.chain = {"gw", "select"};
  record.rule = MakeRule("domain_suffix=example");
  // The whole text is compared, so key order matters as well: the keys are sorted by name at both
  // levels. Ports are strings while the byte counts are numbers, and the address is written in its
  // shortest form, "2001:db8::1".
  EXPECT_EQ(TrackerMetadataText(record),
            R"js({"chains":["gw","select"],"download":34,"id":"01234567-89ab-4def-8011-223344556677",)js"
            R"js("metadata":{"destinationIP":"2001:db8::1","destinationPort":"443","dnsMode":"normal",)js"
            R"js("host":"sniffed.example","network":"tcp","processPath":"","sourceIP":"172.19.0.1",)js"
            R"js("sourcePort":"50123","type":"tun/tun-in"},"rule":"domain_suffix=example => route(gw)",)js"
            R"js("rulePayload":"","start":"2023-11-14T22:13:20.25Z","upload":12})js");

  // A domain without address, no rule, no chain, no inbound tag.
  record.metadata->EditIdentity().inbound = "";
  record.metadata->domain = "";
  record.metadata->EditIdentity().source = {};
  record.metadata->destination = network::Socksaddr::FromFqdn("name.example", 80);
  record.rule = nullptr;
  // An empty chain is written as null, unlike the empty connection list of a snapshot, which stays
  // [].
  record.chain.clear();
  auto json = nlohmann::json::parse(TrackerMetadataText(record));
  EXPECT_TRUE(json["chains"].is_null());
  EXPECT_EQ(json["rule"], "final");
  EXPECT_EQ(json["metadata"]["destinationIP"], "");
  // With no sniffed domain, the host falls back to the name in the destination, and destinationIP
  // stays empty because that name has no address.
  EXPECT_EQ(json["metadata"]["host"], "name.example");
  EXPECT_EQ(json["metadata"]["sourceIP"], "");
  EXPECT_EQ(json["metadata"]["sourcePort"], "0");
  EXPECT_EQ(json["metadata"]["type"], "tun");
}

TEST(TrackerJSON, SnapshotForm) {
  // The download total comes before the upload total in the initializer: 10 is downloaded, 20
  // uploaded.
  Snapshot empty{10, 20, {}, 300};
  EXPECT_EQ(SnapshotText(empty), R"({"connections":[],"downloadTotal":10,"memory":300,"uploadTotal":20})");
}

// Texts from outside (sniffed names, process paths, tags) are written as
// the JSON library writes them, and text that is not UTF-8 still makes a
// snapshot a dashboard can read.
TEST(TrackerJSON, OutsideTextIsEscaped) {
  ZoneGuard zone("UTC");
  struct Tracked final : Tracker {
    TrackerMetadata record;
    Error Close() override { return {}; }
    TrackerMetadata& Metadata() override { return record; }
  };
  // The explicit length of 10 keeps the zero byte and what follows it; without it the string would
  // end after "nul".
  const std::string texts[] = {
      "plain.example", "quote\"back\\slash", std::string("nul\0ctl\x01\x1f\x7f", 10), "\b\f\n\r\t",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // two, three and four bytes
  };
  for (const auto& text : texts) {
    auto tracked = std::make_shared<Tracked>();
    tracked->record.metadata->domain = text;
    tracked->record.metadata->EditIdentity().inbound_type = text;
    tracked->record.metadata->EditIdentity().inbound = text;
    tracked->record.chain = {text};
    auto process = std::make_shared<adapter::ConnectionOwner>();
    process->process_path = text;
    tracked->record.metadata->EditIdentity().process_info = process;
    Snapshot snapshot{1, 2, {tracked}, 3};
    // An ordered_json keeps keys in the order it read them, so dump() can match byte for byte only
    // if the escapes, the spacing and the numbers are what the library itself would write. Passing
    // false turns a parse failure into a discarded value instead of an exception.
    auto library = nlohmann::ordered_json::parse(SnapshotText(snapshot), nullptr, false);
    ASSERT_FALSE(library.is_discarded()) << text;
    EXPECT_EQ(SnapshotText(snapshot), library.dump()) << text;
    const auto& metadata = library["connections"][0]["metadata"];
    EXPECT_EQ(metadata["host"], text);
    EXPECT_EQ(metadata["processPath"], text);
    EXPECT_EQ(metadata["type"], text + "/" + text);
    EXPECT_EQ(library["connections"][0]["chains"][0], text);
  }
  // Bytes outside well-formed UTF-8 (a stray continuation byte, a cut
  // sequence, an overlong form, a surrogate) each read as U+FFFD.
  TrackerMetadata record;
  // The literal is split after \x80 because a hex escape takes in every hex digit that follows,
  // and the "b" would become part of it.
  record.metadata->domain = "a\x80" "b\xe2\x82 \xc0\xaf \xed\xa0\x80";
  auto parsed = nlohmann::json::parse(TrackerMetadataText(record), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  const std::string r = "\xef\xbf\xbd";
  // Each bad byte gets its own mark, not each bad sequence: 1 + 2 + 2 + 3 = 8 marks. The library's
  // dump() throws on such bytes by default, so the expected text is put together by hand.
  EXPECT_EQ(parsed["metadata"]["host"], "a" + r + "b" + r + r + " " + r + r + " " + r + r + r);
}

}  // namespace
}  // namespace quorlane::trafficontrol
