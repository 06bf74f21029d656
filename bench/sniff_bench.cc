// Sniff benchmark: time and allocations per sniff of a TLS ClientHello and
// of an HTTP request head, raced against what a sniffer built on the
// platform libraries would do: OpenSSL's server handshake over the bytes
// with a ClientHello callback (one SSL object per sniff), and Boost.Beast's
// request parser. Heap allocations are counted both through operator new
// and through OpenSSL's allocator.
//
//   sniff_bench [iterations]
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/peek.h"
#include "core/common/sniff/sniffer.h"
#include "tests/support/source_dir.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace sniff_bench {

namespace {

using bench::g_allocations;

void* CountedMalloc(size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountedFree(void* p, const char*, int) { std::free(p); }

std::vector<std::byte> Load(const char* name) {
  std::ifstream in(std::string(testutil::SourceDir()) + "/tests/core/common/sniff/fixtures/" + name + ".bin",
                   std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.empty()) {
    std::fprintf(stderr, "missing fixture %s\n", name);
    std::exit(1);
  }
  auto* b = reinterpret_cast<const std::byte*>(s.data());
  return {b, b + s.size()};
}

struct Figure {
  double ns;
  double allocations;
};

template <typename F>
Figure Measure(long iterations, F&& sniff) {
  for (long i = 0; i < iterations / 10 + 1; ++i) sniff();  // warm the per-thread state
  long before = g_allocations.load();
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) sniff();
  auto took = std::chrono::steady_clock::now() - start;
  long allocations = g_allocations.load() - before;
  return {std::chrono::duration<double, std::nano>(took).count() / iterations,
          static_cast<double>(allocations) / iterations};
}

// The sniffer as the router runs it: the whole default list in order.
bool SniffStream(const std::vector<std::byte>& data, std::string& domain) {
  quorlane::sniff::Findings md;
  const quorlane::sniff::Bytes chunks[] = {data};
  for (auto sniffer : quorlane::sniff::kDefaultStreamSniffers) {
    if (!sniffer(quorlane::Context(), md, quorlane::sniff::StreamReader(chunks))) {
      domain = md.domain;
      return true;
    }
  }
  return false;
}

int RecordServerName(SSL* ssl, int*, void* arg) {
  const unsigned char* ext;
  size_t len;
  auto* out = static_cast<std::string*>(arg);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) && len > 5)
    out->assign(reinterpret_cast<const char*>(ext) + 5, len - 5);
  return SSL_CLIENT_HELLO_ERROR;  // stop: the hello is all a sniffer wants
}

// A sniff through the platform TLS library: a server handshake over the
// bytes that stops in the ClientHello callback.
bool SniffWithOpenSSL(SSL_CTX* ctx, const std::vector<std::byte>& data, std::string& domain) {
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  domain.clear();
  SSL_CTX_set_client_hello_cb(ctx, RecordServerName, &domain);
  SSL_do_handshake(ssl);
  SSL_free(ssl);
  return !domain.empty();
}

bool SniffWithBeast(const std::vector<std::byte>& data, std::string& domain) {
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec || !parser.is_header_done()) return false;
  auto host = parser.get()[boost::beast::http::field::host];
  domain.assign(host.data(), host.substr(0, host.find(':')).size());
  return true;
}

void Row(const char* what, const Figure& ours, const Figure& peer, const char* peer_name) {
  std::printf("%-22s ours %8.0f ns %6.2f allocs | %-16s %8.0f ns %6.2f allocs | time ratio %.2fx\n", what, ours.ns,
              ours.allocations, peer_name, peer.ns, peer.allocations, peer.ns / ours.ns);
}

}  // namespace


int Main(int argc, char** argv) {
  long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
  CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree);
  const auto tls = Load("tls_curl");
  const auto http = Load("http_curl");
  std::string domain;
  if (!SniffStream(tls, domain) || domain != "name.test" || !SniffStream(http, domain) || domain != "name.test") {
    std::fprintf(stderr, "sniffers did not recognise the fixtures\n");
    return 1;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!SniffWithOpenSSL(ctx, tls, domain) || domain != "name.test" || !SniffWithBeast(http, domain) ||
      domain != "name.test") {
    std::fprintf(stderr, "reference sniffers did not recognise the fixtures\n");
    return 1;
  }
  std::printf("sniff_bench: %ld sniffs each, one thread\n", iterations);
  Row("TLS ClientHello (517B)", Measure(iterations, [&] { SniffStream(tls, domain); }),
      Measure(iterations / 4 + 1, [&] { SniffWithOpenSSL(ctx, tls, domain); }), "OpenSSL accept");
  Row("HTTP request (88B)", Measure(iterations, [&] { SniffStream(http, domain); }),
      Measure(iterations, [&] { SniffWithBeast(http, domain); }), "Beast parser");
  SSL_CTX_free(ctx);
  return 0;
}

}  // namespace sniff_bench
