// Replies of "predefined" DNS rules: response code, sections, and owner
// names of wildcard records.
#include "core/dns/predefined.h"

#include <gtest/gtest.h>

namespace quorlane::dns {
namespace {

// Checks that PredefinedResponse turns a rule action and a query into a well-formed reply. Action
// builds the rule's records from zone-file lines, and Owners flattens a reply back into one string
// per record, so each table row can compare all sections with a short list. The closing checks
// reuse one action to show that building replies leaves its records alone.
adapter::RuleActionPredefined Action(int rcode, std::vector<std::string> answer, std::vector<std::string> ns = {},
                                     std::vector<std::string> extra = {}) {
  adapter::RuleActionPredefined action;
  action.rcode = rcode;
  auto parse = [](const std::vector<std::string>& lines, std::vector<dnsmsg::Record>& out) {
    for (const auto& line : lines) out.push_back(*dnsmsg::Record::ParseZoneLine(line));
  };
  parse(answer, action.answer);
  parse(ns, action.ns);
  parse(extra, action.extra);
  return action;
}

// "section owner type" for every record.
std::vector<std::string> Owners(const Message& msg) {
  std::vector<std::string> out;
  WalkRecords(msg, [&](const RecordRef& r) {
    Question name;
    // The Question serves only as a buffer here, so that its Text() can print the record's owner.
    size_t len = 0;
    ReadName(msg, r.start, name.name, &len);
    // A DNS name takes at most 255 bytes on the wire, so the length fits.
    name.name_len = uint8_t(len);
    out.push_back(std::to_string(r.section) + " " + name.Text() + " " + std::to_string(r.type));
    return true;
  });
  return out;
}

TEST(PredefinedResponseTest, AnswersWithTheRulesRecordsAndWildcardOwners) {
  struct Case {
    const char* name;
    adapter::RuleActionPredefined action;
    const char* query;
    int rcode;
    std::vector<std::string> owners;
  };
  // A wildcard owner takes the query name only when that name lies below it, byte for byte;
  // otherwise the record is still answered, with its own owner, as for a.b. and x.A.b.
  const Case cases[] = {
      {"rcode alone", Action(3, {}), "a.b.", 3, {}},
      {"wildcard for a name below", Action(0, {"*.a.b. 60 IN A 192.0.2.1"}), "x.a.b.", 0, {"1 x.a.b. 1"}},
      {"wildcard two labels below", Action(0, {"*.a.b. 60 IN A 192.0.2.1"}), "y.x.a.b.", 0, {"1 y.x.a.b. 1"}},
      {"wildcard not for its own parent", Action(0, {"*.a.b. 60 IN A 192.0.2.1"}), "a.b.", 0, {"1 *.a.b. 1"}},
      {"wildcard compared case-sensitively", Action(0, {"*.a.b. 60 IN A 192.0.2.1"}), "x.A.b.", 0, {"1 *.a.b. 1"}},
      {"plain owner kept", Action(0, {"c.d. 60 IN AAAA 2001:db8::1"}), "x.a.b.", 0, {"1 c.d. 28"}},
      {"three sections in order",
       Action(0, {"x.a.b. 60 IN A 192.0.2.1", "x.a.b. 60 IN A 192.0.2.2"}, {"a.b. 60 IN NS ns.a.b."},
              {"ns.a.b. 60 IN A 192.0.2.53"}),
       "x.a.b.",
       0,
       {"1 x.a.b. 1", "1 x.a.b. 1", "2 a.b. 2", "3 ns.a.b. 1"}},
  };
  for (const Case& c : cases) {
    Message query = NewQuery(c.query, kTypeA);
    // A nonzero ID shows that the reply copies the query's.
    SetID(query, 0x1234);
    auto reply = PredefinedResponse(c.action, query);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().Text();
    ASSERT_TRUE(Validate(*reply)) << c.name;
    Header h;
    ReadHeader(*reply, h);
    EXPECT_EQ(h.id, 0x1234) << c.name;
    EXPECT_EQ(h.Rcode(), c.rcode) << c.name;
    // The mask leaves out the response code, which shares this field, so one check serves every
    // row.
    EXPECT_EQ(h.flags & (kFlagQR | kFlagAA | kFlagRD | kFlagRA), kFlagQR | kFlagAA | kFlagRD | kFlagRA) << c.name;
    Question q;
    ASSERT_TRUE(ReadQuestion(*reply, q));
    EXPECT_EQ(q.Text(), c.query) << c.name;
    EXPECT_EQ(Owners(*reply), c.owners) << c.name;
  }
  // The action's own records are never changed by a rewrite.
  auto action = Action(0, {"*.a.b. 60 IN A 192.0.2.1"});
  ASSERT_TRUE(PredefinedResponse(action, NewQuery("x.a.b.", kTypeA)).ok());
  // Six characters cover the whole owner "*.a.b.", which the matching query above would have
  // replaced.
  EXPECT_EQ(action.answer[0].ZoneLine().substr(0, 6), "*.a.b.");
  EXPECT_EQ(MessageToAddresses(*PredefinedResponse(action, NewQuery("x.a.b.", kTypeA)))[0].to_string(), "192.0.2.1");
}

}  // namespace
}  // namespace quorlane::dns
