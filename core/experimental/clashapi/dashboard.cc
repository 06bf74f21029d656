// The external dashboard: its files served under "/ui/", and its download,
// unpacked into a staging directory beside the dashboard directory and
// moved over it only once the whole archive unpacked.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/adapter/http_start_context.h"
#include "core/adapter/outbound_manager.h"
#include "core/common/service/registry.h"
#include "core/experimental/clashapi/dashboard_archive.h"
#include "core/experimental/clashapi/request_values.h"
#include "core/experimental/clashapi/server.h"
#include "core/route/rule/rule_set_fetch.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Used by DownloadExternalUI when external_ui_download_url_ is empty.
constexpr const char* kDefaultDashboardURL = "https://dashboard.corvane.app/releases/latest/dashboard.zip";

// Picks the type by suffix, case-sensitively, so "a.HTML" falls through to the binary default.
// Each extension carries its dot, which keeps ".js" from matching "x.mjs" and ".woff" from
// matching "x.woff2", so the order of the table does not matter.
std::string_view ContentType(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".ico", "image/vnd.microsoft.icon"}, {".webp", "image/webp"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"}, {".webmanifest", "application/manifest+json"},
  };
  for (const auto& entry : kTypes)
    if (path.ends_with(entry.extension)) return entry.type;
  return "application/octet-stream";
}

// The version 11 given here is provisional: Exchange::Reply overwrites it with the version of the
// request.
Response Redirect(std::string location) {
  Response response{http::status::moved_permanently, 11};
  response.set(http::field::location, std::move(location));
  return response;
}

// The request path below "/ui/" with "." and ".." resolved inside it.
std::string CleanPath(std::string_view path) {
  // Worked example: "/a/../../b//./c" keeps "a", drops it at the first "..", ignores the second
  // because nothing is left to drop, then keeps "b" and "c", giving "/b/c". A path of slashes
  // alone gives the empty string, and any other result starts with a slash and has none at its
  // end.
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    // With no further slash the count is npos minus start, which substr clamps to the rest of the
    // path.
    std::string_view element = path.substr(start, slash - start);
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto element : kept) {
    out += '/';
    out += element;
  }
  return out;
}

// Reads the whole file into memory; nullopt means it could not be opened. An empty file still
// gives an empty string, since the failbit that inserting nothing sets on the stream is not
// consulted.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

void Server::AddDashboardRoutes() {
  // Registered even without a dashboard directory; UpgradeDashboard then answers 404 with its own
  // message.
  routes_.Add({{"POST"}, "/upgrade/ui", true, [this](Exchange& exchange) { return UpgradeDashboard(exchange); }});
  if (external_ui_.empty()) return;
  routes_.Add({{"GET"}, "/ui", false, [](Exchange& exchange) -> asio::awaitable<void> {
                 co_await exchange.Reply(Redirect("/ui/"));
               }});
  routes_.Add({{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}, "/ui/*", false,
               [this](Exchange& exchange) { return ServeDashboard(exchange); }});
}

asio::awaitable<void> Server::ServeDashboard(Exchange& exchange) {
  const std::string& path = exchange.Path();
  // The substr(3) below relies on this prefix being there.
  if (!path.starts_with("/ui/")) {
    co_await exchange.Reply(NotFoundPage());
    co_return;
  }
  // Dropping three characters keeps the slash: "/ui/assets/app.js" becomes "/assets/app.js", and
  // "/ui/" becomes "", which names the dashboard directory itself. Exchange::Path is already
  // percent-decoded, so a ".." written as "%2e%2e" is resolved here too; cleaning before decoding
  // would miss it.
  std::string relative = CleanPath(std::string_view(path).substr(3));
  std::string file = external_ui_ + relative;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    co_await exchange.Reply(NotFoundPage());
    co_return;
  }
  if (S_ISDIR(st.st_mode)) {
    // Relative links in a directory's page resolve against the last slash of its address, so
    // "/ui/docs" is sent to "/ui/docs/" before the index is served. CleanPath has removed the
    // trailing slash, hence the test on the original path.
    if (!path.ends_with("/")) {
      co_await exchange.Reply(Redirect(path + "/"));
      co_return;
    }
    auto index = ReadFile(file + "/index.html");
    Response response{http::status::ok, 11};
    if (index) {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = std::move(*index);
    } else {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      std::string listing = "<pre>\n";
      std::vector<std::string> names;
      std::error_code ec;
      // Without an index.html the directory is listed, subdirectories marked with a slash. A
      // directory that cannot be opened gives an empty listing, still with status 200.
      for (fs::directory_iterator it(file, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string() + (it->is_directory(ec) ? "/" : ""));
      // directory_iterator yields names in no specified order.
      std::sort(names.begin(), names.end());
      for (const auto& name : names) listing += "<a href=\"" + name + "\">" + name + "</a>\n";
      response.body() = listing + "</pre>\n";
    }
    co_await exchange.Reply(std::move(response));
    co_return;
  }
  auto content = ReadFile(file);
  if (!content) {
    co_await exchange.Reply(NotFoundPage());
    co_return;
  }
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, ContentType(file));
  response.body() = std::move(*content);
  co_await exchange.Reply(std::move(response));
}

// Blocks for the whole download and install, so it must not run on a connection's strand;
// UpgradeDashboard gives it a thread. Holding ui_mu_ throughout makes concurrent calls run one
// after the other instead of moving two archives over the same directory at once.
Error Server::DownloadExternalUI() {
  std::lock_guard lock(ui_mu_);
  std::string url = external_ui_download_url_.empty() ? kDefaultDashboardURL : external_ui_download_url_;
  auto outbounds = service::FromContext<adapter::OutboundManager>(ctx_);
  std::shared_ptr<adapter::Outbound> outbound;
  // A configured detour that does not exist is an error; the download does not fall back to the
  // default outbound.
  if (!external_ui_download_detour_.empty()) {
    outbound = outbounds ? outbounds->Outbound(external_ui_download_detour_) : nullptr;
    if (!outbound) return Error::New("detour outbound not found: " + external_ui_download_detour_);
  } else {
    outbound = outbounds ? outbounds->Default() : nullptr;
    if (!outbound) return Error::New("default outbound not found");
  }
  logger_->Info("downloading external ui using outbound/", outbound->Type(), "[", outbound->Tag(), "]");
  adapter::HTTPClient client(ctx_, outbound);
  auto response = rule::FetchRuleSet(ctx_, client, url, "");
  client.CloseIdleConnections();
  if (!response.ok()) return response.error();
  // Any status but 200 stops here, so the body of an error page is not handed to the zip reader.
  if (response->status != 200)
    return Error::New("download external ui failed: " + std::to_string(response->status) + " " + response->reason);
  return InstallDashboard(response->body, external_ui_);
}

void Server::CheckAndDownloadExternalUI() {
  if (external_ui_.empty()) return;
  std::error_code ec;
  // Three cases follow: ec set means the directory is missing or unreadable, so it is created and
  // filled; an iterator equal to the end means it is empty, so it is filled; anything else
  // returns.
  fs::directory_iterator it(external_ui_, ec);
  if (ec) {
    fs::create_directories(external_ui_, ec);
  } else if (it != fs::directory_iterator()) {
    return;  // an existing dashboard is never replaced at start
  }
  // A failed download is logged and not returned, so the caller carries on without a dashboard.
  if (Error err = DownloadExternalUI()) logger_->Error("download external ui error: ", err.Text());
}

asio::awaitable<void> Server::UpgradeDashboard(Exchange& exchange) {
  if (external_ui_.empty()) {
    co_await exchange.Reply(ErrorResponse(http::status::not_found, "external UI not enabled"));
    co_return;
  }
  logger_->Info("upgrading external UI");
  // The download blocks: it runs on a thread of its own while this
  // connection's strand waits for it.
  auto done = std::make_shared<asio::steady_timer>(exchange.conn().stream.get_executor(),
                                                   asio::steady_timer::time_point::max());
  // Written by the worker and read here after join, which orders the two accesses without a lock.
  auto result = std::make_shared<Error>();
  std::thread worker([this, done, result] {
    *result = DownloadExternalUI();
    // The timer may not be touched from two threads, so the cancel is posted to its executor. That
    // also prevents a lost wakeup: the coroutine holds the strand until it suspends in async_wait,
    // so the cancel cannot run before the wait has begun.
    asio::post(done->get_executor(), [done] { done->cancel(); });
  });
  boost::system::error_code ec;
  // The timer never expires by itself; cancelling it is the signal. The wait therefore ends with
  // operation_aborted, which redirect_error stores in ec instead of throwing, and ec needs no
  // check.
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Little is left for the worker after its post, so this hardly blocks the strand. It cannot be
  // dropped: destroying a joinable std::thread ends the process.
  worker.join();
  if (*result) {
    logger_->Error(Wrap("upgrade external ui", *result).Text());
    co_await exchange.Reply(ErrorResponse(http::status::internal_server_error, result->Text()));
    co_return;
  }
  logger_->Info("updated external UI");
  co_await exchange.Reply(JSONResponse(http::status::ok, R"({"status":"ok"})"));
}

}  // namespace quorlane::clashapi
