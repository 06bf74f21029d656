/*
 * Performs one blocking HTTPS exchange with libcurl and names status codes for error texts.
 * HttpSend uses a new handle for each request, so no connection or option carries over between
 * calls. An error means the exchange itself failed; a reply with status 401 or 500 is an ordinary
 * response whose status the caller has to check.
 */
#include "desktop/src/api/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "desktop/src/lib/native_texts.h"

#ifdef TAMRIK_TEST_CA_HOOK
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#endif

#ifndef TAMRIK_CLIENT_VERSION
#define TAMRIK_CLIENT_VERSION "1.1.3"
#endif
#ifndef TAMRIK_CORE_VERSION
#define TAMRIK_CORE_VERSION "1.13.13"
#endif

namespace tamrik {
namespace {

// The total covers connecting too: a connection made after 7 s leaves 8 s for the rest.
constexpr long kTotalTimeoutMs = 15000;
constexpr long kConnectTimeoutMs = 8000;
constexpr long kMaxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Concurrent first callers wait here until the one initialisation has finished; later calls pass
// straight through.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where AppendBody puts the reply and how many bytes it may hold; a max of 0 means no limit.
struct Body {
  std::string* text;
  size_t max;
};

// A body over its limit ends the transfer (a short count fails it).
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  // With max 10 and 8 bytes held, a chunk of 4 would make 12, so it is refused whole and the text
  // stays at 8 bytes.
  if (body->max != 0 && body->text->size() + size * count > body->max) return 0;
  body->text->append(data, size * count);
  return size * count;
}

#ifdef TAMRIK_TEST_CA_HOOK
// Test builds only: the certificates of $TAMRIK_TEST_CA_FILE join the
// roots; verification itself stays as in every build.
CURLcode AddTestRoots(CURL*, void* ssl_ctx, void*) {
  const char* file = std::getenv("TAMRIK_TEST_CA_FILE");
  if (file == nullptr || *file == '\0') return CURLE_OK;
  FILE* in = std::fopen(file, "r");
  if (in == nullptr) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  while (X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released right after.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  std::fclose(in);
  return CURLE_OK;
}
#endif

// The whole exchange's limit. Test builds may shorten it with
// $TAMRIK_TEST_HTTP_TIMEOUT_MS so that a silent peer is passed quickly.
long TotalTimeoutMs() {
#ifdef TAMRIK_TEST_CA_HOOK
  if (const char* value = std::getenv("TAMRIK_TEST_HTTP_TIMEOUT_MS"); value && *value) {
    // Text that is not a number reads as 0 and, like a negative value, falls back to the built-in
    // limit.
    const long ms = std::strtol(value, nullptr, 10);
    if (ms > 0) return ms;
  }
#endif
  return kTotalTimeoutMs;
}

}  // namespace

quorlane::Result<HttpResponse> HttpSend(const HttpRequest& request) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return quorlane::Error::New("cannot create an HTTP client");
  CURL* h = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  HttpResponse response;

  // Header names in lower case; "Content-Type:" and "Expect:" with no value
  // keep libcurl from adding its own.
  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
  add("accept-language: " + std::string(UiLanguage()));
  add("x-corvane-client: windows/" TAMRIK_CLIENT_VERSION);
  add("x-corvane-core: " TAMRIK_CORE_VERSION);
  add("expect:");
  if (request.bearer) add("authorization: Bearer " + *request.bearer);
  add(request.json_body ? "content-type: application/json" : "content-type:");
  // From here the list is freed on every return. libcurl does not copy it, so it has to live until
  // the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Both the first request and its redirects are held to https; a redirect to plain http ends in
  // an error.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms > 0 ? request.timeout_ms : TotalTimeoutMs());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // No compressed reply is asked for and none is unpacked, so the body limit counts the bytes as
  // received.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  // The sink points into response and must stay in scope until the transfer has ended.
  Body sink{&response.body, request.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
#ifdef TAMRIK_TEST_CA_HOOK
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddTestRoots);
#endif
  if (request.post) {
    const std::string& body = request.json_body ? *request.json_body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The size is set before the copy, because COPYPOSTFIELDS uses it to know how much to take;
    // without it the body would end at the first zero byte. A POST without a body sends length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  const CURLcode code = curl_easy_perform(h);
  // AppendBody's refusal surfaces as a write error, which is reworded here to name the limit.
  if (code == CURLE_WRITE_ERROR && request.max_body != 0 && response.body.size() <= request.max_body) {
    return quorlane::Error::New("the reply is longer than " + std::to_string(request.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    // The error buffer usually holds the more specific text; the general one serves when it was
    // left empty.
    return quorlane::Error::New(*error ? std::string(error) : std::string(curl_easy_strerror(code)));
  }
  // Read only after success, and the final status after any redirects.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Gives "404 Not Found" for 404 and "599 <unknown status code>" for a number outside the table.
std::string StatusText(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const char* phrase = "<unknown status code>";
  for (const auto& [number, text] : kPhrases) {
    if (number == status) phrase = text;
  }
  return std::to_string(status) + " " + phrase;
}

}  // namespace tamrik
