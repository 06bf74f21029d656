// What the client and server builders refuse, with the texts a user sees.
#include <gtest/gtest.h>

#include <functional>

#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"
#include "core/transport/tls/settings.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/tls/tls_test_util.h"

namespace quorlane::tlstest {
namespace {

// Built on first use and shared by the tests that need certificates. It is never deleted, so no
// destructor runs at program exit.
const Pki& SharedPki() {
  static const Pki* pki = new Pki();
  return *pki;
}

// The edit spoils otherwise acceptable options, so the error can be traced to that one change.
struct ClientCase {
  std::string name;
  std::function<void(option::OutboundTLSOptions&)> edit;
  std::string error;
};

TEST(TLSClientBuild, Refusals) {
  const Pki& pki = SharedPki();
  std::vector<ClientCase> cases = {
      {"NoName", [](auto& o) { o.server_name.clear(); }, "missing server_name or insecure=true"},
      {"PinsWithRoots",
       [&](auto& o) {
         // Explicit roots and public key pins exclude each other. The pin has 32 bytes, the length
         // of a SHA-256 digest, so its size gives no other reason to refuse.
         o.certificate = {pki.ca.pem.certificate};
         o.certificate_public_key_sha256 = {{std::string(32, 'x')}};
       },
       "certificate_public_key_sha256 is conflict with certificate or certificate_path"},
      {"Version", [](auto& o) { o.min_version = "1.4"; }, "parse min_version: unknown tls version:1.4"},
      {"MaxVersion", [](auto& o) { o.max_version = "3"; }, "parse max_version: unknown tls version:3"},
      {"InsecureSuite", [](auto& o) { o.cipher_suites = {"TLS_RSA_WITH_AES_128_CBC_SHA"}; },
       "unknown cipher_suite: TLS_RSA_WITH_AES_128_CBC_SHA"},
      {"RootFile", [](auto& o) { o.certificate_path = "/nonexistent/ca.pem"; },
       "read certificate: open /nonexistent/ca.pem: No such file or directory"},
      {"RootText",
       [](auto& o) {
         // The entries are joined with a newline before parsing, which is why the expected text
         // shows them on two lines.
         o.certificate = {"not a", "certificate"};
       },
       "failed to parse certificate:\n\nnot a\ncertificate"},
      {"KeyWithoutCertificate", [&](auto& o) { o.client_key = {pki.client.pem.key}; },
       "client certificate and client key must be provided together"},
      {"MismatchedClientPair",
       [&](auto& o) {
         // The certificate is given inline and the key by path, so this also shows that the two
         // sources can be mixed and that the pair is compared after both are loaded.
         o.client_certificate = {pki.client.pem.certificate};
         o.client_key_path = pki.leaf.key_path;
       },
       "parse client x509 key pair: private key does not match public key"},
      {"KernelTLS", [](auto& o) { o.kernel_tx = true; }, "kTLS is only supported on Linux"},
      {"ECHLegacyKey",
       [](auto& o) {
         o.ech.emplace();
         o.ech->enabled = true;
         o.ech->pq_signature_schemes_enabled = true;
       },
       "legacy ECH options are deprecated in quorlane 1.12.0 and removed in quorlane 1.13.0"},
  };
  for (const auto& c : cases) {
    option::OutboundTLSOptions options;
    options.enabled = true;
    options.server_name = "foo.test";
    c.edit(options);
    auto logger = std::make_shared<testing::CaptureLogger>();
    // The third argument is the server address, which can stand in for a missing server_name. It
    // is empty here, or the NoName case would succeed.
    auto config = tls::NewClientWithOptions({Context::Background(), logger, "", options, false});
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_EQ(config.error().Text(), c.error) << c.name;
    // This case logs a warning about kTLS before it is refused. The logger is new for each case,
    // so exactly one text is expected, and only its beginning is compared.
    if (c.name == "KernelTLS") {
      ASSERT_EQ(logger->Texts().size(), 1u);
      EXPECT_EQ(logger->Texts()[0].rfind("enabling kTLS TX in current scenarios will definitely reduce", 0), 0u);
    }
  }
}

TEST(TLSClientBuild, DisabledAndNameless) {
  option::OutboundTLSOptions options;
  // Disabled TLS is a success that carries a null config, not an error, so a caller has to test
  // the pointer as well as the result.
  auto none = tls::NewClientWithOptions({Context::Background(), nullptr, "foo.test", options, false});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  options.enabled = true;
  options.insecure = true;
  // With insecure set, a missing name is allowed and stays empty.
  auto nameless = tls::NewClientWithOptions({Context::Background(), nullptr, "", options, false});
  ASSERT_TRUE(nameless.ok());
  EXPECT_EQ((*nameless)->ServerName(), "");

  options.insecure = false;
  // With insecure off again and server_name still empty, the address "gw.example" becomes the name
  // to verify.
  auto from_address = tls::NewClientWithOptions({Context::Background(), nullptr, "gw.example", options, false});
  ASSERT_TRUE(from_address.ok());
  EXPECT_EQ((*from_address)->ServerName(), "gw.example");
  // A clone keeps its own settings.
  auto clone = (*from_address)->Clone();
  // Changing the clone must leave the source untouched, so that one config can serve connections
  // with different names or protocols.
  clone->SetServerName("other.example");
  clone->SetNextProtos({"h2"});
  EXPECT_EQ((*from_address)->ServerName(), "gw.example");
  EXPECT_TRUE((*from_address)->NextProtos().empty());
}

struct ServerCase {
  std::string name;
  std::function<void(option::InboundTLSOptions&)> edit;
  std::string error;
};

TEST(TLSServerBuild, Refusals) {
  const Pki& pki = SharedPki();
  // Supplies a matching certificate and key, for cases whose fault lies past that check, such as
  // client authentication.
  auto pair = [&](option::InboundTLSOptions& o) {
    o.certificate_path = pki.leaf.cert_path;
    o.key_path = pki.leaf.key_path;
  };
  std::vector<ServerCase> cases = {
      {"KeyOnlyEvenInsecure",
       [&](auto& o) {
         // On the server, insecure does not excuse a key that comes without its certificate.
         o.insecure = true;
         o.key = {pki.leaf.pem.key};
       },
       "missing certificate"},
      {"CertificateOnly", [&](auto& o) { o.certificate = {pki.leaf.pem.certificate}; }, "missing key"},
      {"NoCertificate", [](auto&) {}, "missing certificate"},
      {"Mismatch",
       [&](auto& o) {
         o.certificate = {pki.leaf.pem.certificate};
         o.key = {pki.client.pem.key};
       },
       "parse x509 key pair: private key does not match public key"},
      {"CertificateFile", [](auto& o) { o.certificate_path = "/nonexistent/c.pem"; },
       "read certificate: open /nonexistent/c.pem: No such file or directory"},
      {"KeyFile",
       [&](auto& o) {
         o.certificate_path = pki.leaf.cert_path;
         o.key_path = "/nonexistent/k.pem";
       },
       "read key: open /nonexistent/k.pem: No such file or directory"},
      {"Version",
       [&](auto& o) {
         // The certificate path is bad as well, yet the version error is expected, which fixes the
         // order: versions are parsed before files are read. The Suite case does the same with no
         // certificate at all.
         o.max_version = "1.4";
         o.certificate_path = "/nonexistent/c.pem";
       },
       "parse max_version: unknown tls version:1.4"},
      {"Suite", [&](auto& o) { o.cipher_suites = {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"}; },
       "unknown cipher_suite: TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
      {"VerifyWithoutTrust",
       [&](auto& o) {
         pair(o);
         o.client_authentication = option::ClientAuthType::kVerifyIfGiven;
       },
       "missing client_certificate, client_certificate_path or client_certificate_public_key_sha256 for client "
       "authentication"},
      {"ClientStrings",
       [&](auto& o) {
         pair(o);
         o.client_certificate = {"nothing here"};
       },
       "invalid client certificate strings"},
      {"ClientFileUnreadable",
       [&](auto& o) {
         pair(o);
         o.client_certificate_path = {"/nonexistent/client.pem"};
       },
       "read client certificate from /nonexistent/client.pem: open /nonexistent/client.pem: No such file or "
       "directory"},
      {"ClientFileEmpty",
       [&](auto& o) {
         pair(o);
         // A key file exists and can be read but contains no certificate, which separates this
         // error from the one for an unreadable file.
         o.client_certificate_path = {pki.leaf.key_path};
       },
       "invalid client certificate file: " + pki.leaf.key_path},
      {"ACME",
       [&](auto& o) {
         pair(o);
         // The domain is what makes this object count. An ACME object left at its defaults is
         // ignored, as AnEmptyACMEObjectIsIgnored shows.
         o.acme = option::InboundACMEOptions{};
         o.acme->domain = {"foo.test"};
       },
       "ACME is not included in this build"},
      {"KernelTLS",
       [&](auto& o) {
         pair(o);
         o.kernel_rx = true;
       },
       "kTLS is only supported on Linux"},
  };
  for (const auto& c : cases) {
    option::InboundTLSOptions options;
    options.enabled = true;
    c.edit(options);
    auto config = tls::NewServerWithOptions({Context::Background(), nullptr, options, false});
    ASSERT_FALSE(config.ok()) << c.name;
    // Only the beginning has to match here, unlike the client test, which compares the whole text.
    EXPECT_EQ(config.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << config.error().Text();
  }
}

TEST(TLSServerBuild, AnEmptyACMEObjectIsIgnored) {
  const Pki& pki = SharedPki();
  option::InboundTLSOptions options;
  options.enabled = true;
  options.certificate_path = pki.leaf.cert_path;
  options.key_path = pki.leaf.key_path;
  // The object is present but has no settings, so the certificate files are used and the build
  // succeeds.
  options.acme = option::InboundACMEOptions{};
  options.curve_preferences = {option::CurvePreference::kX25519, option::CurvePreference::kP256};
  auto config = tls::NewServerWithOptions({Context::Background(), nullptr, options, false});
  ASSERT_TRUE(config.ok()) << config.error().Text();
  // The switch wins over everything else: the same complete options now give a null config.
  options.enabled = false;
  auto none = tls::NewServerWithOptions({Context::Background(), nullptr, options, false});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

TEST(TLSVersion, Parse) {
  // The results are the protocol's wire values, whose low byte is one above the minor version: 1.0
  // is 0x0301 and 1.3 is 0x0304. Only the bare number is accepted, without a "TLS" prefix.
  EXPECT_EQ(*tls::ParseTLSVersion("1.0"), 0x0301);
  EXPECT_EQ(*tls::ParseTLSVersion("1.3"), 0x0304);
  EXPECT_EQ(tls::ParseTLSVersion("TLS1.2").error().Text(), "unknown tls version:TLS1.2");
}

}  // namespace
}  // namespace quorlane::tlstest
