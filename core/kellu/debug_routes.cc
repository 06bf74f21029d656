// The routes of the debug HTTP server.
#include <dlfcn.h>
#include <cxxabi.h>
#if QUORLANE_CPU_PROFILER
#include <gperftools/profiler.h>
#endif
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <boost/url/parse.hpp>

#include "core/kellu/debug_server.h"

namespace quorlane::kellu {
namespace http = boost::beast::http;

namespace {

// The version 11 is provisional: Serve overwrites it with the request's own and prepares the
// payload. An empty 204 goes out without a content type; other replies carry one even when their
// body is empty.
DebugResponse Reply(http::status status, std::string body, const char* content_type = "text/plain; charset=utf-8") {
  DebugResponse response(status, 11);
  if (!body.empty() || status != http::status::no_content) response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

// A value of /proc/self/status in its own unit ("VmRSS" in kB), or -1.
int64_t ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The comparison takes in the colon, so a key matches only a whole field name. strtoll then
    // skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
    return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Copies the stream to its end without asking for a size, which /proc files report as 0. A file
// that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

#if QUORLANE_CPU_PROFILER
std::string QueryValue(std::string_view target, std::string_view key) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return {};
  auto params = url->params();
  auto it = params.find(key);
  return it == params.end() ? std::string() : std::string((*it).value);
}
#endif

// Pprof answers these with 501, so a client can tell a known but unavailable profile from an
// unknown name, which gets 404.
const char* const kProfilerNames[] = {"allocs", "block", "goroutine", "heap", "mutex", "threadcreate"};

DebugResponse Index() {
  std::string body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>Profiles of this process:</p>\n"
      "<ul>\n"
#if QUORLANE_CPU_PROFILER
      "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile (gperftools format, read with pprof; "
      "\"seconds\" sets the length)</li>\n"
#endif
      "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n"
      "<li><a href=\"symbol\">symbol</a>: symbol lookup for pprof</li>\n"
      "</ul>\n</body></html>\n";
  return Reply(http::status::ok, std::move(body), "text/html; charset=utf-8");
}

// Samples the whole process while the connection's own thread waits, so that connection serves
// nothing else until the time is up. Builds without the profiler answer 501.
DebugResponse CPUProfile(const DebugRequest& request, DebugServer& server) {
#if !QUORLANE_CPU_PROFILER
  (void)request;
  (void)server;
  return Reply(http::status::not_implemented,
               "CPU profiles are not available: this build has no CPU profiler (profiling builds have one)\n");
#else
  long seconds = 30;
  if (std::string text = QueryValue(request.target(), "seconds"); !text.empty()) {
    char* end = nullptr;
    seconds = std::strtol(text.c_str(), &end, 10);
    // strtol must consume the whole text: "30s" stops at the "s" and gets 400, as do 0 and
    // negative values.
    if (*end != '\0' || seconds <= 0) return Reply(http::status::bad_request, "invalid value for \"seconds\"\n");
  }
  auto path = std::filesystem::temp_directory_path() /
              ("quorlane-cpu-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".prof");
  if (!ProfilerStart(path.c_str()))
    return Reply(http::status::internal_server_error,
                 "Could not enable CPU profiling: the profiler is already running or cannot write its file\n");
  // Sleep returns false as soon as the server closes, so a long profile does not hold up Close,
  // which joins this thread.
  bool completed = server.Sleep(std::chrono::seconds(seconds));
  ProfilerStop();
  // ProfilerStop has to come before this, since it flushes the samples to the file. The file is
  // removed before the outcome is checked, so an interrupted run is cleaned up too.
  std::string profile = ReadFile(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!completed) return Reply(http::status::service_unavailable, "server closing\n");
  DebugResponse response = Reply(http::status::ok, std::move(profile), "application/octet-stream");
  response.set(http::field::content_disposition, "attachment; filename=\"profile\"");
  return response;
#endif
}

// pprof's symbol protocol: GET tells that lookups work, POST (or a query)
// carries addresses joined by "+" and gets "0xADDR name" lines back.
DebugResponse Symbols(const DebugRequest& request) {
  // A POST body comes first; if it is empty, or the method is another, the raw text after "?" is
  // used. A plain GET without a query therefore gets the num_symbols line.
  std::string input = request.method() == http::verb::post ? request.body() : "";
  if (input.empty()) {
    auto target = std::string(request.target());
    if (auto q = target.find('?'); q != std::string::npos) input = target.substr(q + 1);
  }
  if (input.empty()) return Reply(http::status::ok, "num_symbols: 1\n");
  std::string out;
  std::istringstream words(input);
  std::string word;
  while (std::getline(words, word, '+')) {
    // Base 0 reads "0x" as hexadecimal, a leading "0" as octal and the rest as decimal. Text that
    // is no number gives 0 and is skipped below.
    uintptr_t address = std::strtoull(word.c_str(), nullptr, 0);
    Dl_info info{};
    if (address == 0 || !dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_sname) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    char line[64];
    std::snprintf(line, sizeof line, "%#llx ", static_cast<unsigned long long>(address));
    out += line;
    out += status == 0 && demangled ? demangled : info.dli_sname;
    out += '\n';
    std::free(demangled);
  }
  return Reply(http::status::ok, std::move(out));
}

DebugResponse Pprof(std::string_view rest, const DebugRequest& request, DebugServer& server) {
  if (rest.empty()) return Index();
  if (rest == "cmdline") return Reply(http::status::ok, ReadFile("/proc/self/cmdline"));
  if (rest == "profile") return CPUProfile(request, server);
  if (rest == "symbol") return Symbols(request);
  if (rest == "trace")
    return Reply(http::status::not_implemented,
                 "execution traces are not available: this process has no execution tracer\n");
  for (const char* name : kProfilerNames)
    if (rest == name)
      return Reply(http::status::not_implemented,
                   std::string("profile ") + name +
                       " is not available: only CPU profiles are built into this process (heap profiles would need "
                       "the tcmalloc allocator, which the core does not use)\n");
  return Reply(http::status::not_found, "Unknown profile\n");
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the last unit is reached, then rounds to one
// decimal, which is shown only below 10: 1536 gives "1.5 kB" and 10240 gives "10 kB". The unit is
// chosen before rounding, so 1048575 gives "1024 kB", not "1.0 MB".
std::string FormatMemory(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 10) return std::to_string(bytes) + " B";
  int e = 0;
  double scaled = static_cast<double>(bytes);
  while (scaled >= 1024 && e < 6) {
    scaled /= 1024;
    ++e;
  }
  double value = std::floor(scaled * 10 + 0.5) / 10;
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[e]);
  return text;
}

// Each /proc value has its own fallback when it is missing: 0 for the stack, 1 for the threads, -1
// for rss. The heap, stack and idle figures are formatted text, while threads and rss are plain
// numbers, rss in bytes.
std::string MemoryReport() {
  struct mallinfo2 info = mallinfo2();
  const int64_t stack_kb = ProcStatus("VmStk");
  const int64_t rss_kb = ProcStatus("VmRSS");
  const int64_t threads = ProcStatus("Threads");
  nlohmann::ordered_json body;
  // uordblks covers blocks in use inside the arenas; large blocks that malloc maps directly are
  // counted in hblkhd, so the heap figure needs both.
  body["heap"] = FormatMemory(info.uordblks + info.hblkhd);
  body["stack"] = FormatMemory(stack_kb > 0 ? static_cast<uint64_t>(stack_kb) * 1024 : 0);
  body["idle"] = FormatMemory(info.fordblks);
  body["threads"] = threads > 0 ? threads : 1;
  body["rss"] = rss_kb >= 0 ? rss_kb * 1024 : -1;
  return body.dump(2);
}

DebugResponse HandleDebugRequest(const DebugRequest& request, DebugServer& server) {
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  const bool get = request.method() == http::verb::get;
  if (path == "/debug/gc" && get) {
    // Handing memory back can take a while; the reply does not wait for it.
    server.TrimMemory();
    return Reply(http::status::no_content, "");
  }
  if (path == "/debug/memory" && get) return Reply(http::status::ok, MemoryReport(), "application/json");
  if ((path == "/debug/gc" || path == "/debug/memory") && !get)
    return Reply(http::status::method_not_allowed, "method not allowed\n");
  // The index page's links are relative and need the trailing slash: from "/debug/pprof", the link
  // "cmdline" would lead to "/debug/cmdline". The query moves along, so "/debug/pprof?a=1" goes to
  // "/debug/pprof/?a=1".
  if (path == "/debug/pprof") {
    DebugResponse response = Reply(http::status::moved_permanently, "");
    std::string location = "/debug/pprof/";
    if (auto q = target.find('?'); q != std::string_view::npos) location += target.substr(q);
    response.set(http::field::location, location);
    return response;
  }
  // 13 is the length of "/debug/pprof/": "/debug/pprof/symbol" hands on "symbol", and the bare
  // prefix hands on an empty rest, which selects the index.
  if (path.substr(0, 13) == "/debug/pprof/") return Pprof(path.substr(13), request, server);
  return Reply(http::status::not_found, "404 page not found\n");
}

}  // namespace quorlane::kellu
