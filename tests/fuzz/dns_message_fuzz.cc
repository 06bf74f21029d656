// Feeds arbitrary bytes to the DNS message reader and to the steps a
// hijacked query and its answer go through: every rewrite stays inside its
// buffers, and the UDP reply is well formed and fits its limit. (A message
// whose pointers aim into record data may read differently after a TTL or
// OPT rewrite; only memory safety is asked of those.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/dns/message.h"
#include "core/dns/name_case.h"

using namespace quorlane::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, size);
  Header h;
  ReadHeader(input, h);
  Question q;
  if (ReadQuestion(input, q)) {
    // The hot path's in-place domain text is the one logs and rules see.
    std::string domain = "left over from the last query";
    q.DomainInto(domain);
    if (domain != FqdnToDomain(q.Text())) std::abort();
    // A cached answer takes the asker's spelling of the name: the question
    // then reads back as exactly that spelling, or the message is left
    // alone.
    Question shouted = q;
    for (size_t i = 0; i < shouted.name_len; ++i)
      if (shouted.name[i] >= 'a' && shouted.name[i] <= 'z') shouted.name[i] -= 32;
    Message cased(input.begin(), input.end());
    SetQuestionCase(cased, shouted);
    Question again;
    if (!std::equal(cased.begin(), cased.end(), input.begin()) &&
        (!ReadQuestion(cased, again) || again.Wire() != shouted.Wire()))
      std::abort();
  }
  if (!Validate(input)) return 0;
  (void)MessageToAddresses(input);
  (void)EDNSSize(input);
  auto check = [](const Message& m) { (void)Validate(m); };
  Message m(input.begin(), input.end());
  SetAllTTLs(m, 60);
  check(m);
  Message https = m;
  FilterHTTPSHints(https, true);
  check(https);
  Message subnet = SetClientSubnet(m, {boost::asio::ip::make_address("192.0.2.0"), 24});
  check(subnet);
  Message opt = m;
  ReplaceOPT(opt, true, 1232, true);
  check(opt);
  if (h.qdcount >= 1) {
    Message status = FixedResponseStatus(input, kRcodeRefused);
    check(status);
  }
  // The same bytes as the query and as the answer of a hijacked flow.
  auto reply = TruncateDNSMessage(input, input, 1024);
  if (reply.ok()) {
    Bytes packed(reinterpret_cast<const uint8_t*>(reply->Data()), reply->Len());
    const size_t limit = UDPAnswerLimit(input);
    if (packed.size() > limit && packed.size() != input.size()) std::abort();
    if (!Validate(packed)) std::abort();
  }
  return 0;
}
