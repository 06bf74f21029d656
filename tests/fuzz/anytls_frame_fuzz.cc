// Feeds arbitrary bytes to an AnyTLS session's frame reader, as a server
// (settings, stream openings, data, ends) or, when the first byte is odd,
// as a client with one stream open (alerts, pushed padding schemes, open
// reports), in reads cut where the input says. Every stream is drained, so
// the reader's hold on a full stream is exercised and always released;
// pushed schemes are parsed and drawn from. The session must end cleanly
// at the end of the input.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/common/network/task_group.h"
#include "core/protocol/anytls/wire/session.h"
#include "tests/fuzz/feed_conn.h"

namespace {

using namespace quorlane;

network::Task<void> Drain(mux::StreamPtr stream) {
  std::byte buf[1500];
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) break;
  }
  (void)stream->Close();
}

network::Task<void> AcceptAll(std::shared_ptr<anytls::Session> session, network::Executor executor) {
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) co_return;
    network::SpawnConnectionTask(executor, Drain(std::move(*stream)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto bytes = std::as_bytes(std::span(data, size));
  bool client = static_cast<uint8_t>(bytes[0]) & 1;
  bytes = bytes.subspan(1);
  boost::asio::io_context io;
  auto conn = std::make_shared<fuzzing::FeedConn>(io.get_executor(), bytes, 97);
  std::shared_ptr<anytls::Session> session;
  if (client) {
    anytls::Session::ClientHooks hooks;
    hooks.on_padding_scheme = [](std::string_view text) {
      auto scheme = anytls::PaddingScheme::Parse(text);
      if (!scheme) return;
      std::vector<int> sizes;
      for (uint32_t i = 0; i < (*scheme)->Stop() && i < 64; ++i) (*scheme)->Sizes(i, sizes);
    };
    session = anytls::Session::Client(conn, anytls::HashPassword("fuzz"), anytls::PaddingScheme::Default(), nullptr,
                                      std::move(hooks));
    std::array<std::byte, 7> head{std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1},
                                  std::byte{0}, std::byte{80}};
    auto stream = session->Open(head);
    session->Start();
    if (stream) network::SpawnConnectionTask(io.get_executor(), Drain(std::move(*stream)));
  } else {
    session = anytls::Session::Server(conn, anytls::PaddingScheme::Default(), nullptr);
    session->Start();
    network::SpawnConnectionTask(io.get_executor(), AcceptAll(session, io.get_executor()));
  }
  session.reset();
  io.run();
  return 0;
}
