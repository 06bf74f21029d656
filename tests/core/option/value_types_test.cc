// Table tests of the configuration value types' readers and writers.
#include <gtest/gtest.h>

#include "core/option/byte_size.h"
#include "core/option/duration.h"
#include "core/option/fwmark.h"
#include "core/option/header_map.h"
#include "core/option/netip.h"
#include "core/option/network_list.h"
#include "core/option/one_or_many.h"
#include "core/option/ordered_object.h"
#include "core/option/udp_timeout.h"
#include "tests/core/option/codec_test_util.h"

namespace quorlane::option {
namespace {

using namespace std::chrono_literals;

using codec_text::Read;
using codec_text::Write;

// Each row holds raw JSON, the expected value and the expected error text, where an empty error
// means the read succeeded. A day counts as 24 hours, so "1d2h" is 26h. A unit runs up to the next
// digit or dot, which is why the trailing space in "1s " is reported as part of the unit "s ". The
// range is that of a signed 64-bit count of nanoseconds: 106752d is about 9.2233728e18 ns and just
// misses the maximum of about 9.2233720e18, while the most negative value is still accepted.
TEST(DurationString, Reads) {
  struct Case {
    const char* json;
    std::chrono::nanoseconds want;
    const char* error;
  } cases[] = {
      {R"("1d2h")", 26h, ""},
      {R"("1.5h")", 90min, ""},
      {R"("-30s")", -30s, ""},
      {R"("+5m")", 5min, ""},
      {R"("0")", 0ns, ""},
      {R"("-0")", 0ns, ""},
      {R"("300ms")", 300ms, ""},
      {R"("7ns")", 7ns, ""},
      {R"("2us")", 2us, ""},
      {"\"2\xC2\xB5s\"", 2us, ""},  // micro sign
      {"\"2\xCE\xBCs\"", 2us, ""},  // Greek mu
      {R"(".5s")", 500ms, ""},
      {R"("1.s")", 1s, ""},
      {R"("1h30m10.5s")", 1h + 30min + 10500ms, ""},
      {R"("9223372036854775807ns")", std::chrono::nanoseconds(INT64_MAX), ""},
      {R"("-9223372036854775808ns")", std::chrono::nanoseconds(INT64_MIN), ""},
      {R"("")", 0ns, R"(time: invalid duration "")"},
      {R"("-")", 0ns, R"(time: invalid duration "-")"},
      {R"("30")", 0ns, R"(time: missing unit in duration "30")"},
      {R"("1h2")", 0ns, R"(time: missing unit in duration "1h2")"},
      {R"("5x")", 0ns, R"(time: unknown unit "x" in duration "5x")"},
      {R"("5sec")", 0ns, R"(time: unknown unit "sec" in duration "5sec")"},
      {R"(".s")", 0ns, R"(time: invalid duration ".s")"},
      {R"("s")", 0ns, R"(time: invalid duration "s")"},
      {R"("1s ")", 0ns, R"(time: unknown unit "s " in duration "1s ")"},
      {R"("9223372036854775808ns")", 0ns, R"(time: invalid duration "9223372036854775808ns")"},
      {R"("106752d")", 0ns, R"(time: invalid duration "106752d")"},
      {R"("99999999999999999999h")", 0ns, R"(time: invalid duration "99999999999999999999h")"},
      {R"("5000000h5000000h")", 0ns, R"(time: invalid duration "5000000h5000000h")"},
      {R"("1\nx")", 0ns, R"(time: unknown unit "\nx" in duration "1\nx")"},
      {"30", 0ns, "json: cannot unmarshal number 30 into value of type string"},
  };
  for (const auto& c : cases) {
    DurationString d;
    EXPECT_EQ(Read(c.json, d), c.error) << c.json;
    // On error rows the 0ns in the table is only a filler, so the value is compared only after a
    // successful read.
    if (!*c.error) {
      EXPECT_EQ(d.value, c.want) << c.json;
    }
  }
}

// Hours are the largest unit written, so 72h stays "72h0m0s" and never becomes days. Once a larger
// unit appears the smaller ones follow even when zero, as in "1h0m0s". Below one second a single
// unit with a fraction is used, so 1500us gives "1.5ms". Microseconds are written with the micro
// sign, although the reader also takes "us" and the Greek letter. The INT64_MIN row matters
// because its magnitude does not fit in a signed 64-bit integer.
TEST(DurationString, WritesShortestText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {20ns, "20ns"},
      {1500us, "1.5ms"},
      {300ms, "300ms"},
      {2us, "2\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500ms, "1.5s"},
      {150s, "2m30s"},
      {1h, "1h0m0s"},
      {72h, "72h0m0s"},
      {-30s, "-30s"},
      {26h + 1ns, "26h0m0.000000001s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // What is written reads back as the same value.
    auto back = ParseDuration(c.text);
    // A failed parse must end the test here, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

// A bare whole number counts seconds, while text needs a unit, so 30 is accepted and "30" is
// refused. A number that is not whole falls through to the text reading, hence the message about
// type string for 1.5. The largest whole second count that fits in 64-bit nanoseconds is
// 9223372036, so the row with 9223372037 is the first value out of range.
TEST(UDPTimeoutCompat, NumberIsSecondsTextIsDuration) {
  struct Case {
    const char* json;
    std::chrono::nanoseconds want;
    const char* error;
  } cases[] = {
      {"30", 30s, ""},
      {R"("30s")", 30s, ""},
      {R"("30")", 0ns, R"(time: missing unit in duration "30")"},
      {"1.5", 0ns, "json: cannot unmarshal number 1.5 into value of type string"},
      {"9223372037", 0ns, "udp timeout out of range: 9223372037 seconds"},
  };
  for (const auto& c : cases) {
    UDPTimeoutCompat t;
    EXPECT_EQ(Read(c.json, t), c.error) << c.json;
    if (!*c.error) {
      EXPECT_EQ(t.value, c.want) << c.json;
    }
  }
  // Writing always uses the duration text, even for a value that could have been read from a
  // number.
  EXPECT_EQ(Write(UDPTimeoutCompat{5min}), R"("5m0s")");
}

// The reader accepts a single value or a list, and when both readings fail it reports the two
// errors in parentheses, single value first and list second. The form is not remembered: ["a"] is
// written back as "a", and null becomes an empty list written as "[]".
TEST(OneOrMany, ReadsOneOrListAndWritesOneBare) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
    const char* written;
    const char* error;
  } cases[] = {
      {R"("a")", {"a"}, R"("a")", ""},
      {R"(["a"])", {"a"}, R"("a")", ""},
      {R"(["a","b"])", {"a", "b"}, R"(["a","b"])", ""},
      {"null", {}, "[]", ""},
      {"1",
       {},
       "",
       "(json: cannot unmarshal number 1 into value of type string | json: cannot unmarshal number 1 into value "
       "of type array)"},
      {R"(["a",2])",
       {},
       "",
       "(json: cannot unmarshal array into value of type string | json: cannot unmarshal number 2 into value of "
       "type string)"},
  };
  for (const auto& c : cases) {
    OneOrMany<std::string> v;
    EXPECT_EQ(Read(c.json, v), c.error) << c.json;
    // Error rows leave the expected list and written text empty, so nothing after the error is
    // checked for them.
    if (*c.error) continue;
    EXPECT_EQ(std::vector<std::string>(v), c.want) << c.json;
    EXPECT_EQ(Write(v), c.written) << c.json;
  }
}

// A record whose only known key is "a", used to provoke an unknown-field error from inside
// OneOrMany.
struct Strict {
  std::string a;
  template <class V>
  void Fields(V& f) {
    f.Field("a", a);
  }
};

TEST(OneOrMany, IdenticalErrorsAreNotRepeated) {
  // A bad element gives the same text for the one and the list reading.
  OneOrMany<DurationString> v;
  // The text is tried as a duration and fails for want of a unit, then as a list and fails on its
  // type.
  EXPECT_EQ(Read(R"("30")", v),
            R"((time: missing unit in duration "30" | json: cannot unmarshal string into value of type array))");
  // Here the list reading gets as far as the second element, so its half of the message names the
  // element's own error and not a type mismatch.
  EXPECT_EQ(Read(R"(["1s","x"])", v),
            "(json: cannot unmarshal array into value of type string | time: invalid duration \"x\")");
  OneOrMany<Strict> records;
  // Both readings refuse the unknown key; the list one fails on the type.
  EXPECT_EQ(Read(R"({"a":"x","b":1})", records),
            "(json: unknown field \"b\" | json: cannot unmarshal object into value of type array)");
  // Wrapping the record in a list swaps the halves: the single reading now fails on the type, and
  // the list reading reports the unknown key.
  EXPECT_EQ(Read(R"([{"b":1}])", records),
            "(json: cannot unmarshal array into value of type object | json: unknown field \"b\")");
}

TEST(PrefixOrAddress, PrefixesAndBareAddresses) {
  struct Case {
    const char* json;
    const char* prefix;  // as Prefix::String
    const char* written;
    const char* error;
  } cases[] = {
      {R"("10.0.0.1")", "10.0.0.1/32", R"("10.0.0.1")", ""},
      {R"("10.0.0.5/8")", "10.0.0.5/8", R"("10.0.0.5/8")", ""},
      {R"("10.0.0.1/32")", "10.0.0.1/32", R"("10.0.0.1")", ""},
      {R"("fe80::1%eth0")", "fe80::1/128", R"("fe80::1")", ""},
      {R"("2001:db8::/32")", "2001:db8::/32", R"("2001:db8::/32")", ""},
      {R"("0.0.0.0/0")", "0.0.0.0/0", R"("0.0.0.0/0")", ""},
      {R"("10.0.0.0/33")", "", "", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {R"("10.0.0.0/08")", "", "", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {R"("10.0.0.0/-1")", "", "", R"(netip.ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"},
      {R"("example.com")", "", "", R"(netip.ParsePrefix("example.com"): no '/')"},
      {R"("")", "", "", R"(netip.ParsePrefix(""): no '/')"},
      {R"("010.0.0.1")", "", "", R"(netip.ParsePrefix("010.0.0.1"): no '/')"},
  };
  for (const auto& c : cases) {
    PrefixOrAddress p;
    EXPECT_EQ(Read(c.json, p), c.error) << c.json;
    if (*c.error) continue;
    EXPECT_EQ(p.prefix.String(), c.prefix) << c.json;
    EXPECT_EQ(Write(p), c.written) << c.json;
  }
}

TEST(PrefixOrAddress, EmbeddedNulIsNotCutShort) {
  // The address parser reads C strings; "1.2.3.4\0junk" must not pass as 1.2.3.4.
  PrefixOrAddress p;
  // The raw string hands the escape to the JSON parser, which turns it into a real NUL byte inside
  // the text. Only the presence of an error is required, not its wording.
  EXPECT_NE(Read(R"("1.2.3.4\u0000junk")", p), "");
  AddressValue a;
  // With nothing after the NUL, a comparison of C strings would see a plain valid address, so this
  // needs a check on the full length.
  EXPECT_NE(Read(R"("1.2.3.4\u0000")", a), "");
}

// Unlike PrefixOrAddress, these two types do not convert between forms: a prefix needs its slash
// and an address must not have one. A zone is refused in a prefix and not dropped.
TEST(PrefixValueAndAddressValue, AcceptOnlyTheirOwnForm) {
  PrefixValue prefix;
  EXPECT_EQ(Read(R"("192.168.0.0/16")", prefix), "");
  EXPECT_EQ(Write(prefix), R"("192.168.0.0/16")");
  EXPECT_EQ(Read(R"("192.168.0.1")", prefix), R"(netip.ParsePrefix("192.168.0.1"): no '/')");
  EXPECT_EQ(Read(R"("fe80::1%eth0/64")", prefix),
            R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)");
  AddressValue addr;
  EXPECT_EQ(Read(R"("::1")", addr), "");
  EXPECT_EQ(Write(addr), R"("::1")");
  EXPECT_EQ(Read(R"("10.0.0.0/8")", addr), R"(ParseAddr("10.0.0.0/8"): unable to parse IP)");
  EXPECT_EQ(Read(R"("1.2.3")", addr), R"(ParseAddr("1.2.3"): unable to parse IP)");
}

TEST(HeaderMap, ValuesAreOneOrManyAndNamesCanonicalOnRequest) {
  HeaderMap h;
  ASSERT_EQ(Read(R"({"x-token":"a","Host":["h1","h2"],"X-TOKEN":["b"]})", h), "");
  // Names are written in byte order, where capitals sort before small letters: "Host", "X-TOKEN",
  // "x-token". Both spellings stay separate keys until Build is called, and the one-element list
  // is written bare.
  EXPECT_EQ(Write(h), R"({"Host":["h1","h2"],"X-TOKEN":"b","x-token":"a"})");
  auto canonical = h.Build();
  // Build merges names that differ only in case, joining their values in the written key order.
  // "X-TOKEN" therefore supplies "b" before "x-token" supplies "a", although the document had them
  // the other way round.
  EXPECT_EQ(canonical["X-Token"], (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(canonical["Host"], (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(CanonicalHeaderName("content-TYPE"), "Content-Type");
  EXPECT_EQ(Read(R"(["x"])", h), "json: cannot unmarshal array into value of type object");
  // A header value that is neither text nor a list gets the joined error of OneOrMany, recognised
  // here by its opening parenthesis alone.
  EXPECT_EQ(Read(R"({"a":1})", h).substr(0, 1), "(");
}

// The keys are deliberately out of order: a sorted container would put 1s before 2s and fail both
// the pair check and the written text.
TEST(OrderedObject, KeepsDocumentOrderAndReadsKeysByTheirType) {
  OrderedObject<DurationString, std::string> o;
  ASSERT_EQ(Read(R"({"2s":"b","1s":"a"})", o), "");
  ASSERT_EQ(o.pairs.size(), 2u);
  EXPECT_EQ(o.pairs[0].first.value, 2s);
  EXPECT_EQ(Write(o), R"({"2s":"b","1s":"a"})");
  // Keys pass through the reader of the key type, so a key without a unit fails just as a
  // DurationString value would.
  EXPECT_EQ(Read(R"({"2":"b"})", o), R"(time: missing unit in duration "2")");
  EXPECT_EQ(Read(R"(["x"])", o), "expected json object start, but starts with [");
  EXPECT_EQ(Read(R"("x")", o), R"(expected json object start, but starts with "x")");
}

// Units are powers of two whatever their case, so 64mb is 64 * 2^20 bytes. The amount is whole
// digits only: "1.5g" stops at the dot and leaves ".5g" as the unit. A bare number counts bytes,
// but the same digits as text lack a unit and are refused. 15EB is 15 * 2^60 and fits, while 16e
// is exactly 2^64, one past the largest value. The original spelling is kept for writing, so "64
// MB" keeps its space and capitals.
TEST(MemorySize, NumbersAndUnits) {
  struct Case {
    const char* json;
    uint64_t bytes;
    const char* written;
    const char* error;
  } cases[] = {
      {R"("64mb")", 64ULL << 20, R"("64mb")", ""},
      {R"("64 MB")", 64ULL << 20, R"("64 MB")", ""},
      {R"("1k")", 1024, R"("1k")", ""},
      {R"("3 b")", 3, R"("3 b")", ""},
      {R"("15EB")", 15ULL << 60, R"("15EB")", ""},
      {"64", 64, "64", ""},
      {R"("64")", 0, "", "unsupported unit: "},
      {R"("1.5g")", 0, "", "unsupported unit: .5g"},
      {R"("64 MiB")", 0, "", "unsupported unit:  MiB"},
      {R"("mb")", 0, "", "invalid format: mb"},
      {R"("")", 0, "", "invalid format: "},
      {R"("-1k")", 0, "", "invalid format: -1k"},
      {R"("18446744073709551616b")", 0, "", "parse 18446744073709551616: value out of range"},
      {R"("16e")", 0, "", "parse 16e: value out of range"},
      {"-1", 0, "", "json: cannot unmarshal number -1 into value of type uint64"},
      {"1.5", 0, "", "json: cannot unmarshal number 1.5 into value of type uint64"},
      {"true", 0, "", "json: cannot unmarshal bool into value of type string"},
  };
  for (const auto& c : cases) {
    MemorySize m;
    EXPECT_EQ(Read(c.json, m), c.error) << c.json;
    if (*c.error) continue;
    EXPECT_EQ(m.bytes, c.bytes) << c.json;
    EXPECT_EQ(Write(m), c.written) << c.json;
  }
}

// A small b means bits and a capital B bytes: "100 Mbps" is 100000000 / 8 = 12500000 bytes per
// second, and "100MBps" is 100000000. Case therefore matters for rate units, and "mbps" is
// refused. Plain size units are also taken, but here MB is 10^6 and only the forms with an i, such
// as MiB, are powers of two, unlike in MemorySize. 200EBps is 2 * 10^20 and exceeds 64 bits.
TEST(BandwidthValue, RateTableThenGeneralTable) {
  struct Case {
    const char* json;
    uint64_t rate;
    const char* written;
    const char* error;
  } cases[] = {
      {R"("100 Mbps")", 12500000, R"("100 Mbps")", ""},
      {R"("100MBps")", 100000000, R"("100MBps")", ""},
      {R"("8Kbps")", 1000, R"("8Kbps")", ""},
      {R"("100 MB")", 100000000, R"("100 MB")", ""},
      {R"("2 kib")", 2048, R"("2 kib")", ""},
      {R"("1 Gi")", 1ULL << 30, R"("1 Gi")", ""},
      {R"("1 MB")", 1000000, R"("1 MB")", ""},
      {R"("1 MiB")", 1048576, R"("1 MiB")", ""},
      {"125000", 125000, "125000", ""},
      {R"("100 mbps")", 0, "", "unsupported unit:  mbps"},
      {R"("fast")", 0, "", "invalid format: fast"},
      {R"("200EBps")", 0, "", "parse 200EBps: value out of range"},
  };
  for (const auto& c : cases) {
    BandwidthValue b;
    EXPECT_EQ(Read(c.json, b), c.error) << c.json;
    if (*c.error) continue;
    EXPECT_EQ(b.bytes_per_second, c.rate) << c.json;
    EXPECT_EQ(Write(b), c.written) << c.json;
  }
}

// Text follows integer literal rules: 0x, 0o and 0b select the base and a bare leading zero means
// octal, so "0377" is 3 * 64 + 7 * 8 + 7 = 255 and "08" is invalid. An underscore may stand only
// between digits or right after a base prefix. Marks are 32 bits wide. A bare number out of range
// is retried as text, so its error speaks of type string, while the quoted form reports the range.
TEST(FwMark, NumberAndLiteralTexts) {
  struct Case {
    const char* json;
    uint32_t mark;
    const char* error;
  } cases[] = {
      {"255", 255, ""},
      {R"("255")", 255, ""},
      {R"("0xff")", 255, ""},
      {R"("0XFF")", 255, ""},
      {R"("0o377")", 255, ""},
      {R"("0377")", 255, ""},
      {R"("0b1111_1111")", 255, ""},
      {R"("0x_ff")", 255, ""},
      {R"("0")", 0, ""},
      {R"("4294967295")", UINT32_MAX, ""},
      {R"("4294967296")", 0, R"(parse mark "4294967296": value out of range)"},
      {R"("0x")", 0, R"(parse mark "0x": invalid syntax)"},
      {R"("08")", 0, R"(parse mark "08": invalid syntax)"},
      {R"("1__0")", 0, R"(parse mark "1__0": invalid syntax)"},
      {R"("_1")", 0, R"(parse mark "_1": invalid syntax)"},
      {R"("1_")", 0, R"(parse mark "1_": invalid syntax)"},
      {R"("")", 0, R"(parse mark "": invalid syntax)"},
      {R"("-1")", 0, R"(parse mark "-1": invalid syntax)"},
      {"true", 0, "invalid number or string mark: json: cannot unmarshal bool into value of type string"},
      {"-1", 0, "invalid number or string mark: json: cannot unmarshal number -1 into value of type string"},
      {"4294967296", 0,
       "invalid number or string mark: json: cannot unmarshal number 4294967296 into value of type string"},
  };
  for (const auto& c : cases) {
    FwMark m;
    EXPECT_EQ(Read(c.json, m), c.error) << c.json;
    if (*c.error) continue;
    EXPECT_EQ(m.value, c.mark) << c.json;
  }
  // The mark is written as hexadecimal text however it was given.
  EXPECT_EQ(Write(FwMark{255}), R"("0xff")");
}

// An empty list stands for both networks and is written back as both names. Order and duplicates
// are preserved, and names are case-sensitive. The row with an embedded newline makes sure that
// one text value is not taken for two names.
TEST(NetworkList, TextOrListOfTcpAndUdp) {
  struct Case {
    const char* json;
    std::vector<std::string> built;
    const char* written;
    const char* error;
  } cases[] = {
      {R"("tcp")", {"tcp"}, R"("tcp")", ""},
      {R"(["tcp"])", {"tcp"}, R"("tcp")", ""},
      {R"([])", {"tcp", "udp"}, R"(["tcp","udp"])", ""},
      {R"(["tcp","tcp"])", {"tcp", "tcp"}, R"(["tcp","tcp"])", ""},
      {R"(["udp","tcp"])", {"udp", "tcp"}, R"(["udp","tcp"])", ""},
      {R"("TCP")", {}, "", "unknown network: TCP"},
      {R"("tcp\nudp")", {}, "", "unknown network: tcp\nudp"},
      {"1", {}, "", "json: cannot unmarshal number 1 into value of type string"},
  };
  for (const auto& c : cases) {
    NetworkList n;
    EXPECT_EQ(Read(c.json, n), c.error) << c.json;
    if (*c.error) continue;
    EXPECT_EQ(n.Build(), c.built) << c.json;
    EXPECT_EQ(Write(n), c.written) << c.json;
  }
}

}  // namespace
}  // namespace quorlane::option
