// Feeds arbitrary bytes, as a server's answer to a forwarded query, to the
// steps the receive loop takes before the asker gets it: the match on ID
// and question, the client's finishing in place (TTLs, cache, the asker's
// ID, the EDNS fix-up) and the cut to the asker's UDP size. Every step
// stays inside its buffer; a finished answer carries the asker's ID and a
// cut one fits the asker's limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/dns/client.h"
#include "core/dns/transport/base.h"
#include "core/dns/transport/forward_table.h"

using namespace quorlane;
using namespace quorlane::dns;

namespace {

class FuzzServer final : public TransportAdapter<> {
 public:
  FuzzServer() : TransportAdapter("udp", "fuzz") {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Client* client = new Client(ClientOptions{});
  static auto server = std::make_shared<FuzzServer>();
  // The first byte picks the query's shape; the rest is the answer.
  const uint8_t shape = data[0];
  Bytes answer(data + 1, size - 1);
  Question q;
  Message query = NewQuery("fuzz.test.", shape & 1 ? kTypeAAAA : kTypeA);
  if (Validate(answer) && ReadQuestion(answer, q)) query = NewQuery(q.Text(), q.type, q.qclass);
  if (shape & 2) ReplaceOPT(query, true, shape & 4 ? 4096 : 512, false);
  SetID(query, 0x1234);

  ForwardedQuery forward;
  forward.transport = server;
  forward.cacheable = (shape & 8) != 0;
  forward.query_has_opt = (shape & 2) != 0;
  forward.answer_limit = UDPAnswerLimit(query);
  if (shape & 16) forward.rewrite_ttl = 30;
  if (query.size() > kMaxForwardedQuery) return 0;
  forward.SetWire(query);

  // The receive loop hands on only a well-formed answer to the question.
  ForwardTable table;
  if (!table.Insert(7, forward)) std::abort();
  Question asked;
  if (!Validate(answer) || !ReadQuestion(answer, asked)) return 0;
  ForwardedQuery taken;
  if (!table.Take(7, asked, nullptr, taken)) return 0;

  network::Buffer buffer = network::Buffer::Get(answer.size() + 2 * kForwardHeadroom + 1);
  buffer.Reset(kForwardHeadroom);
  std::memcpy(buffer.FreeSpace().data(), answer.data(), answer.size());
  buffer.Extend(answer.size());
  if (client->FinishForward(taken, buffer)) return 0;
  if (buffer.Start() != kForwardHeadroom || buffer.Len() < kHeaderSize) std::abort();
  if (Get16(reinterpret_cast<const uint8_t*>(buffer.Data())) != 0x1234) std::abort();
  if (buffer.Len() > taken.answer_limit) {
    auto cut = TruncateDNSMessageTo(taken.answer_limit, BufferBytes(buffer), kForwardHeadroom);
    if (cut && cut->Len() > taken.answer_limit) std::abort();
  }
  return 0;
}
