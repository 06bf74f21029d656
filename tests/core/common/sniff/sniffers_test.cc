// The stream and packet sniffers over bytes captured from real clients on
// loopback (fixtures/capture.py), and over the invalid and incomplete
// inputs each one must tell apart.
#include <gtest/gtest.h>

#include "core/common/sniff/errors.h"
#include "core/common/sniff/sniffer.h"
#include "tests/core/common/sniff/sniff_test_util.h"

namespace quorlane::sniff {
namespace {

using snifftest::ByteVec;
using snifftest::Fixture;
using snifftest::Hex;

// Hands the sniffer all the data as one buffer. The findings belong to the caller, so a test can
// also check what a failed run left in them.
Error RunStream(StreamSniffer sniffer, const ByteVec& data, Findings& md) {
  return sniffer(Context(), md, StreamReader(Bytes(data)));
}

// The uTP SYN a client opens with (version 1, type 4), as BEP 29 lays it out.
const ByteVec kUTPSyn = Hex("41 00 3039 00000001 00000000 00100000 0001 0000");

// Each capture must be claimed by its own sniffer and, for streams, refused by the other default
// ones. The second half matters because a stream that two sniffers accept would be labelled by
// whichever is asked first.
TEST(Sniffers, RecogniseRealClients) {
  struct StreamCase {
    const char* fixture;
    StreamSniffer sniffer;
    std::string_view protocol, domain, client;
  };
  // An empty domain is a real expectation: the hello without SNI still counts as TLS, and the DNS
  // sniffer reports the protocol without the queried name.
  const StreamCase stream_cases[] = {
      {"tls_curl", TLSClientHello, "tls", "name.test", ""},
      {"tls_openssl_sni", TLSClientHello, "tls", "name.test", ""},
      {"tls_openssl_nosni", TLSClientHello, "tls", "", ""},
      {"http_curl", HTTPHost, "http", "name.test", ""},
      {"dns_tcp_dig", StreamDomainNameQuery, "dns", "", ""},
      {"bittorrent_aria2", BitTorrent, "bittorrent", "", ""},
      {"ssh_openssh", SSH, "ssh", "", "OpenSSH_9.2p1 Debian-2+deb12u10"},
  };
  for (const auto& c : stream_cases) {
    SCOPED_TRACE(c.fixture);
    Findings md;
    ByteVec data = Fixture(c.fixture);
    // A missing fixture reads as empty, and stopping here tells that apart from a sniffer failure.
    ASSERT_FALSE(data.empty());
    Error err = RunStream(c.sniffer, data, md);
    // An Error tests true when it holds a failure, so success is asserted as false throughout
    // these tests.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(md.protocol, c.protocol);
    EXPECT_EQ(md.domain, c.domain);
    EXPECT_EQ(md.client, c.client);
    // Every other stream sniffer refuses it outright or asks for more;
    // none claims it.
    for (StreamSniffer other : kDefaultStreamSniffers) {
      if (other == c.sniffer) continue;
      // Fresh findings for each refusal, since `md` already carries the protocol set by the
      // accepted run.
      Findings untouched;
      EXPECT_TRUE(RunStream(other, data, untouched)) << c.fixture;
      EXPECT_TRUE(untouched.protocol.empty());
    }
  }

  struct PacketCase {
    // Null for uTP, whose datagram is kUTPSyn instead of a capture.
    const char* fixture;
    PacketSniffer sniffer;
    std::string_view protocol;
  };
  const PacketCase packet_cases[] = {
      {"dns_udp_dig", DomainNameQuery, "dns"}, {"ntp_sntp", NTP, "ntp"},
      {"stun_turnutils", STUNMessage, "stun"}, {"udp_tracker_aria2", UDPTracker, "bittorrent"},
      {"dtls_openssl", DTLSRecord, "dtls"},    {nullptr, UTP, "bittorrent"},
  };
  for (const auto& c : packet_cases) {
    SCOPED_TRACE(c.fixture ? c.fixture : "utp");
    ByteVec data = c.fixture ? Fixture(c.fixture) : kUTPSyn;
    ASSERT_FALSE(data.empty());
    Findings md;
    Error err = c.sniffer(Context(), md, data);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(md.protocol, c.protocol);
    EXPECT_TRUE(md.domain.empty());
  }
}

// The lengths in the request agree with each other: 0x13 is the whole 19 bytes, and 0x0e is the 14
// that follow the four-byte TPKT header and the X.224 length byte itself.
TEST(Sniffers, RDPConnectionRequest) {
  // TPKT, X.224 connection request, negotiation request for TLS.
  const ByteVec request = Hex("0300 0013 0e e0 0000 0000 00 01 00 0800 03000000");
  Findings md;
  ASSERT_FALSE(RunStream(RDP, request, md));
  EXPECT_EQ(md.protocol, "rdp");
  // Covers prefixes of 0 to 13 bytes. A short but so far valid start must ask for more, or a
  // request split over reads would be rejected too early.
  for (size_t n = 0; n < 14; ++n) {
    Findings cut;
    EXPECT_TRUE(IsNeedMoreData(RunStream(RDP, ByteVec(request.begin(), request.begin() + n), cut))) << n;
  }
  ByteVec wrong_length = request;
  // The TPKT length now says 20 while the X.224 length still says 14, which fits 19. The sniffer
  // must call this invalid, not wait for a twentieth byte.
  wrong_length[3] = std::byte{0x14};
  EXPECT_EQ(RunStream(RDP, wrong_length, md).Text(), "invalid argument");
}

// Inputs that are not the sniffer's protocol, or not yet: the text of the
// error, or "need more data" for any error that counts as it.
TEST(Sniffers, IncompleteAndInvalidStreams) {
  // The cases below slice these captures at fixed offsets, so a recaptured TLS hello needs at
  // least 100 bytes and the DNS query at least 8.
  const ByteVec tls = Fixture("tls_curl");
  const ByteVec http = Fixture("http_curl");
  const ByteVec dns = Fixture("dns_tcp_dig");
  struct Case {
    const char* name;
    StreamSniffer sniffer;
    // In the "other name" case the literal is split after \x13 because a hex escape takes in all
    // the hex digits that follow, and the B of BitTorrent is one.
    ByteVec data;
    const char* error;  // "need more data" matches by kind
  };
  // Several inputs sit right at a limit. Record length 0x4801 is 18433, one above 16384 + 2048,
  // and the handshake length 0x0f0000 is 983040. DNS length 0x000b is 11, one less than the
  // 12-byte header. In "name past the message" the 14 bytes are that header plus a label that
  // claims 5 characters and has one. The "response bit" input stops after the first flags byte, so
  // the refusal must come before the rest of the header arrives.
  const std::vector<Case> cases = {
      {"tls: nothing yet", TLSClientHello, {}, "need more data"},
      {"tls: inside the record header", TLSClientHello, ByteVec(tls.begin(), tls.begin() + 3), "need more data"},
      {"tls: inside the record", TLSClientHello, ByteVec(tls.begin(), tls.begin() + 100), "need more data"},
      {"tls: plain text", TLSClientHello, http, "tls: first record does not look like a TLS handshake"},
      {"tls: alert record", TLSClientHello, Hex("150301000202 28"),
       "tls: first record does not look like a TLS handshake"},
      {"tls: server hello", TLSClientHello, Hex("1603030004 02000000"),
       "tls: unexpected handshake message before the ClientHello"},
      {"tls: oversized record", TLSClientHello, Hex("1603014801 01"),
       "tls: oversized record received with length 18433"},
      {"tls: hello claims too much", TLSClientHello, Hex("1603010010 010f0000 000000000000000000000000"),
       "tls: handshake message of length 983040 bytes exceeds maximum of 65536 bytes"},
      {"tls: a bad hello", TLSClientHello, Hex("1603010008 01000004 03030000"), "tls: length check 3 failed"},
      {"http: half a request line", HTTPHost, snifftest::Bytes("GET /index.ht"), "need more data"},
      {"http: head without its end", HTTPHost, snifftest::Bytes("GET / HTTP/1.1\r\nHost: a.test\r\n"),
       "need more data"},
      {"http: binary", HTTPHost, tls, "malformed HTTP request"},
      {"http: bad version", HTTPHost, snifftest::Bytes("GET / HTTX/1.1\r\n\r\n"),
       "malformed HTTP version \"HTTX/1.1\""},
      {"http: field without colon", HTTPHost, snifftest::Bytes("GET / HTTP/1.1\r\nHost a.test\r\n\r\n"),
       "malformed MIME header line: \"Host a.test\""},
      {"http: two hosts", HTTPHost, snifftest::Bytes("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
       "too many Host headers"},
      {"dns: length only", StreamDomainNameQuery, ByteVec(dns.begin(), dns.begin() + 2), "need more data"},
      {"dns: length and header start", StreamDomainNameQuery, ByteVec(dns.begin(), dns.begin() + 8), "need more data"},
      {"dns: response bit", StreamDomainNameQuery, Hex("0032 c373 81"), "invalid argument"},
      {"dns: no question", StreamDomainNameQuery, Hex("0032 c373 0120 0000"), "invalid argument"},
      {"dns: answers", StreamDomainNameQuery, Hex("0032 c373 0120 0001 0001"), "invalid argument"},
      {"dns: length below a header", StreamDomainNameQuery, Hex("000b 0000"), "invalid argument"},
      {"dns: name past the message", StreamDomainNameQuery, Hex("000e 0000 0100 0001 0000 0000 0000 05 61"),
       "dns: malformed message"},
      {"bittorrent: one byte", BitTorrent, Hex("13"), "need more data"},
      {"bittorrent: wrong length byte", BitTorrent, Hex("14"), "invalid argument"},
      {"bittorrent: other name", BitTorrent,
       snifftest::Bytes("\x13"
                        "BitTorrent protokol"),
       "invalid argument"},
      {"ssh: partial prefix", SSH, snifftest::Bytes("SSH-2."), "need more data"},
      {"ssh: version 1.99", SSH, snifftest::Bytes("SSH-1.99-OpenSSH\r\n"), "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings md;
    Error err = RunStream(c.sniffer, c.data, md);
    // Stops the case here, because the checks below read the error's text.
    ASSERT_TRUE(err);
    // Waiting and refusing are kept apart: a caller can read further after the first, while the
    // second is final for this sniffer.
    if (std::string_view(c.error) == "need more data") {
      EXPECT_TRUE(IsNeedMoreData(err)) << err.Text();
      // Searching backwards from position 0 can match just at the start, so this is a prefix test.
      // What follows, such as the underlying cause, is left open.
      EXPECT_EQ(err.Text().rfind("need more data", 0), 0u) << err.Text();
    } else {
      EXPECT_FALSE(IsNeedMoreData(err)) << err.Text();
      // Also a prefix comparison, so the sniffer may append detail to the expected text.
      EXPECT_EQ(err.Text().substr(0, std::string_view(c.error).size()), c.error);
    }
    // A failed run must not leave a protocol behind.
    EXPECT_TRUE(md.protocol.empty());
  }
}

TEST(Sniffers, HTTPHostForms) {
  struct Case {
    std::string_view request, domain;
  };
  // The port and the brackets are stripped, and an IPv6 literal comes back in its short form:
  // [::0001]:80 gives ::1. An absolute request target wins over the Host header and keeps its
  // letter case, and CONNECT takes the name from its target. Bare LF line ends and a folded header
  // line are accepted. A request with no Host is still HTTP, with an empty domain.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "127.0.0.1"},
      {"GET / HTTP/1.1\r\nhost:  [::0001]:80 \r\n\r\n", "::1"},
      {"GET / HTTP/1.0\r\nHost: [2001:db8::1]\r\n\r\n", "2001:db8::1"},
      {"GET http://Name.Test:81/x HTTP/1.1\r\nHost: other.test\r\n\r\n", "Name.Test"},
      {"CONNECT name.test:443 HTTP/1.1\r\n\r\n", "name.test"},
      {"GET / HTTP/1.1\nUser-Agent: a\n folded\nHost: bare.test\n\n", "bare.test"},
      {"GET / HTTP/1.1\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Findings md;
    Error err = RunStream(HTTPHost, snifftest::Bytes(c.request), md);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(md.protocol, "http");
    EXPECT_EQ(md.domain, c.domain);
  }
}

TEST(Sniffers, SSHIdentificationLines) {
  struct Case {
    std::string_view data, client;
  };
  // The prefix alone is enough to name the protocol. The client is what follows it up to the line
  // end, without the CR or LF.
  const Case cases[] = {
      {"SSH-2.0-", ""},
      {"SSH-2.0-Peer_1.0", "Peer_1.0"},  // no line end yet: up to the end of the data
      {"SSH-2.0-Peer_1.0\r\nrest", "Peer_1.0"},
      {"SSH-2.0-Peer\n", "Peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Findings md;
    ASSERT_FALSE(RunStream(SSH, snifftest::Bytes(c.data), md));
    EXPECT_EQ(md.protocol, "ssh");
    EXPECT_EQ(md.client, c.client);
  }
  Findings md;
  // The data is 5008 bytes with no line end. The expected client of 4088 characters means the line
  // is cut at 4096 bytes, the 8-byte prefix included, and that an overlong line is shortened
  // rather than refused.
  std::string long_line = "SSH-2.0-" + std::string(5000, 'x');
  ASSERT_FALSE(RunStream(SSH, snifftest::Bytes(long_line), md));
  EXPECT_EQ(md.client.size(), 4096u - 8);
}

// A ClientHello split over two records and over reads arrives as several
// buffers: each prefix asks for more, the whole gives the name.
TEST(Sniffers, TLSClientHelloOverRecordsAndBuffers) {
  snifftest::HelloSpec fields;
  fields.server_name = "split.test";
  const ByteVec message = snifftest::BuildHandshake(fields);
  // Half plus one makes exactly two records for odd and even sizes. This message is 93 bytes, so
  // the records carry 47 and 46.
  const ByteVec two_records = snifftest::InRecords(message, message.size() / 2 + 1);
  // The 5 is the record header, which puts the end of the first record at 52 of 103 bytes.
  const size_t first_record = 5 + message.size() / 2 + 1;
  // The cuts fall at 3, 45, 52, 54 and 102: inside the first header, inside the first payload,
  // between the records, inside the second header, and one byte before the end.
  for (size_t cut : {size_t{3}, first_record - 7, first_record, first_record + 2, two_records.size() - 1}) {
    SCOPED_TRACE(cut);
    ByteVec head(two_records.begin(), two_records.begin() + cut);
    Findings md;
    EXPECT_TRUE(IsNeedMoreData(RunStream(TLSClientHello, head, md)));
    ByteVec tail(two_records.begin() + cut, two_records.end());
    const Bytes chunks[] = {head, tail};
    // The reader gets both chunks from the start. Nothing is resumed from the failed attempt on
    // the head, which matches a caller that keeps its buffers and sniffs again.
    ASSERT_FALSE(TLSClientHello(Context(), md, StreamReader(chunks)));
    EXPECT_EQ(md.protocol, "tls");
    EXPECT_EQ(md.domain, "split.test");
  }
  // A record that carries another content type before the hello ends.
  ByteVec interrupted(two_records.begin(), two_records.begin() + first_record);
  // Type 23 is application data. The first record alone would ask for more, but with this one
  // behind it the hello can no longer be completed, so the sniffer must stop waiting.
  interrupted.insert(interrupted.end(),
                     {std::byte{23}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{1}, std::byte{0}});
  Findings md;
  Error err = RunStream(TLSClientHello, interrupted, md);
  EXPECT_FALSE(IsNeedMoreData(err)) << err.Text();
}

TEST(Sniffers, InvalidDatagrams) {
  const ByteVec dns = Fixture("dns_udp_dig");
  ByteVec dns_response = dns;
  // Sets the response bit, the top bit of the first flags byte after the two-byte id. Over UDP
  // there is no length prefix to skip.
  dns_response[2] |= std::byte{0x80};
  ByteVec ntp = Fixture("ntp_sntp");
  // Overwrites bytes of a copy of the NTP capture from offset `at`, so each case differs from a
  // valid request in one field. The patch must fit inside the capture, because std::copy does not
  // grow the vector.
  auto ntp_with = [&](size_t at, std::string_view hex) {
    ByteVec p = ntp;
    ByteVec v = Hex(hex);
    std::copy(v.begin(), v.end(), p.begin() + at);
    return p;
  };
  ByteVec stun = Fixture("stun_turnutils");
  ByteVec stun_long = stun;
  stun_long[3] = std::byte{4};  // claims 4 attribute bytes it does not carry
  ByteVec utp_bad_ext = kUTPSyn;
  utp_bad_ext[1] = std::byte{1};  // an extension follows, but the datagram ends
  // Byte 1 of the header names the first extension. Each extension then starts with the type of
  // the next one and its own length, so 00 02 ffff is a two-byte extension that ends the chain.
  // With 05 in front the chain goes on to a type that must be refused.
  ByteVec utp_chain = snifftest::Concat({kUTPSyn, Hex("00 02 ffff")});
  utp_chain[1] = std::byte{2};
  ByteVec utp_chain_bad = snifftest::Concat({kUTPSyn, Hex("05 02 ffff")});
  utp_chain_bad[1] = std::byte{2};

  struct Case {
    const char* name;
    PacketSniffer sniffer;
    ByteVec data;
    bool ok;
  };
  // The NTP delays are 16.16 fixed point: 00100000 is exactly 16 seconds and still passes,
  // 00100001 is the next value up, and 00110000 is 17. In the first NTP byte, e4 holds version 4
  // with mode 4 (server), and d3 holds version 2 with mode 3 (client). The DNS pointer c00c leads
  // to offset 12, which is the pointer itself, so a parser that follows it freely would not
  // finish. The short DTLS header has 11 of its 13 bytes.
  const std::vector<Case> cases = {
      {"dns response", DomainNameQuery, dns_response, false},
      {"dns cut", DomainNameQuery, ByteVec(dns.begin(), dns.begin() + 20), false},
      {"dns pointer loop", DomainNameQuery, Hex("0000 0100 0001 0000 0000 0000 c00c 0001 0001"), false},
      {"ntp root dispersion 16 s", NTP, ntp_with(8, "00100000"), true},
      {"ntp root dispersion over 16 s", NTP, ntp_with(8, "00100001"), false},
      {"ntp root delay over 16 s", NTP, ntp_with(4, "00110000"), false},
      {"ntp server mode", NTP, ntp_with(0, "e4"), false},
      {"ntp version 2", NTP, ntp_with(0, "d3"), false},
      {"ntp short", NTP, ByteVec(ntp.begin(), ntp.begin() + 47), false},
      {"stun length past the data", STUNMessage, stun_long, false},
      {"classic stun without cookie", STUNMessage, Fixture("stun_classic"), false},
      {"utp version 2", UTP, Hex("42 00 3039 00000001 00000000 00100000 0001 0000"), false},
      {"utp type 5", UTP, Hex("51 00 3039 00000001 00000000 00100000 0001 0000"), false},
      {"utp extension cut", UTP, utp_bad_ext, false},
      {"utp extension chain", UTP, utp_chain, true},
      {"utp extension type 5", UTP, utp_chain_bad, false},
      {"udp tracker announce", UDPTracker, Hex("0000041727101980 00000001 00000000"), false},
      {"dtls 1.3 version", DTLSRecord, Hex("16 fefc 0000 000000000000 0000"), false},
      {"dtls type 24", DTLSRecord, Hex("18 fefd 0000 000000000000 0000"), false},
      {"dtls short", DTLSRecord, Hex("16 fefd 0000 000000000000"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings md;
    Error err = c.sniffer(Context(), md, c.data);
    EXPECT_EQ(!err, c.ok) << err.Text();
    // A datagram arrives whole, so a cut one is invalid. Asking for more would leave the caller
    // waiting for bytes that cannot come.
    EXPECT_FALSE(IsNeedMoreData(err));
  }
}

TEST(Sniffers, JoinedErrorsCountEqualTextsOnce) {
  Error a = Error::New("a");
  // Joining nothing gives no error, and a single error comes back as it is, without parentheses.
  EXPECT_FALSE(JoinSniffErrors({}));
  EXPECT_EQ(JoinSniffErrors({a}), a);
  // Equality is by text: ErrInvalidData and the new error both read "invalid argument", so they
  // appear once, at the position of the first.
  EXPECT_EQ(JoinSniffErrors({ErrInvalidData(), a, Error::New("invalid argument")}).Text(), "(invalid argument | a)");
  // One sniffer that wants more data is enough to make the joined error count as such, even next
  // to a plain refusal. Otherwise one early "no" would end sniffing while another protocol was
  // still possible.
  Error joined = JoinSniffErrors({a, NeedMoreData(ErrEOF())});
  EXPECT_EQ(joined.Text(), "(a | need more data: EOF)");
  EXPECT_TRUE(IsNeedMoreData(joined));
  // The cause stays reachable through both layers, the join and the "need more data" wrapper.
  EXPECT_TRUE(joined.Is(ErrEOF()));
}

}  // namespace
}  // namespace quorlane::sniff
