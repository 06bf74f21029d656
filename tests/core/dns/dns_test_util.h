// Small DNS fixtures: wire messages built from zone lines, a scripted
// server double, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "core/dns/message.h"
#include "core/dns/transport/base.h"
#include "core/dnsmsg/record.h"

namespace quorlane::dnstest {

using dns::Message;

// A response to `query`'s first question with the records of `zone_lines`
// in the answer (or authority, for lines after a "--" line).
inline Message Answer(const Message& query, int rcode, std::vector<std::string> zone_lines) {
  Message out(query.begin(), query.end());
  // Keep header and question only.
  dns::Header h;
  dns::ReadHeader(out, h);
  size_t end = dns::ReadName(out, dns::kHeaderSize) + 4;
  out.resize(end);
  dns::Put16(&out[2], uint16_t(dns::kFlagQR | dns::kFlagRD | dns::kFlagRA | rcode));
  uint16_t counts[2] = {0, 0};
  int section = 0;
  for (const auto& line : zone_lines) {
    if (line == "--") {
      section = 1;
      continue;
    }
    auto rr = dnsmsg::Record::ParseZoneLine(line);
    EXPECT_TRUE(rr.ok()) << line;
    auto wire = rr->Pack();
    out.insert(out.end(), wire->begin(), wire->end());
    ++counts[section];
  }
  dns::Put16(&out[6], counts[0]);
  dns::Put16(&out[8], counts[1]);
  dns::Put16(&out[10], 0);
  return out;
}

// A server double answering with a function of the query.
class ScriptedTransport : public dns::TransportAdapter<> {
 public:
  using Script = std::function<network::Task<Result<adapter::DNSMessage>>(Context, adapter::DNSMessage)>;
  ScriptedTransport(std::string tag, Script script)
      : TransportAdapter("test", std::move(tag)), script_(std::move(script)) {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override {
    ++calls;
    co_return co_await script_(std::move(ctx), std::move(query));
  }
  std::atomic<int> calls{0};

 private:
  Script script_;
};

// Answers every query with the records of `lines`.
inline std::shared_ptr<ScriptedTransport> Fixed(std::string tag, int rcode, std::vector<std::string> lines) {
  return std::make_shared<ScriptedTransport>(
      std::move(tag), [rcode, lines](Context, adapter::DNSMessage q) -> network::Task<Result<adapter::DNSMessage>> {
        co_return Answer(q, rcode, lines);
      });
}

// A clock the test moves. The code under test may read it on an I/O thread
// while the test thread moves it, with only a socket between them.
struct ManualClock {
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point() +
                                                         std::chrono::hours(1)};
  void Advance(std::chrono::steady_clock::duration d) { now.store(now.load() + d); }
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return now.load(); };
  }
};

// The TTLs of every non-OPT record, in order.
inline std::vector<uint32_t> TTLs(const Message& msg) {
  std::vector<uint32_t> out;
  dns::WalkRecords(msg, [&](const dns::RecordRef& r) {
    if (r.type != dns::kTypeOPT) out.push_back(r.ttl);
    return true;
  });
  return out;
}

inline int Rcode(const Message& msg) {
  dns::Header h;
  dns::ReadHeader(msg, h);
  return h.Rcode();
}

}  // namespace quorlane::dnstest
