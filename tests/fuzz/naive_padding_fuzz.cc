// Feeds arbitrary bytes to a naive tunnel's padded-frame reader, in reads
// cut where the input says and into buffers of sizes it picks, until the
// stream ends; the first line of the input also goes through the request
// checks as a method, "Padding", credentials and a destination. The reader
// must return at least one byte per read or an error, and never more than
// the frames and the plain rest held.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "core/protocol/naive/wire/padding.h"
#include "core/protocol/naive/wire/request.h"
#include "tests/fuzz/feed_conn.h"

namespace {

using namespace quorlane;

network::Task<void> NaiveDrain(std::shared_ptr<naive::PaddingConn> conn, size_t limit) {
  std::byte buf[70000];
  size_t total = 0;
  for (unsigned turn = 0;; ++turn) {
    size_t size = 1 + (turn * 7919) % sizeof buf;
    auto n = co_await conn->Read(std::span(buf, size));
    if (!n) break;
    if (*n == 0 || *n > size) std::abort();
    total += *n;
    if (total > limit) std::abort();
  }
}

void NaiveCheckRequest(std::string_view line) {
  static const auth::Authenticator users({{"user", "pass"}});
  auto cut = [&line]() {
    size_t tab = line.find('\t');
    std::string_view field = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    return field;
  };
  std::string_view method = cut(), padding = cut(), authorization = cut();
  (void)naive::CheckRequest({method, padding, authorization}, users);
  auto destination = naive::TunnelDestination(cut(), line, {});
  if (destination.IsValid()) (void)destination.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  NaiveCheckRequest(text.substr(0, text.find('\n')));
  boost::asio::io_context io;
  auto input = std::as_bytes(std::span(data, size));
  auto conn = std::make_shared<naive::PaddingConn>(std::make_shared<fuzzing::FeedConn>(io.get_executor(), input, 131));
  boost::asio::co_spawn(io, NaiveDrain(conn, size), [](std::exception_ptr) {});
  io.run();
  return 0;
}
