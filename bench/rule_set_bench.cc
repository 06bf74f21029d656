// Loading the shipped geo rule sets (time and resident memory) and matching
// against them (time per lookup), beside the plain alternatives: a hash set
// of suffixes walked label by label, and a binary search over a sorted
// vector of ranges. Also an AdGuard set full of "*" under the per-lookup
// memo.
//
//   rule_set_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/route/qlk/matchers.h"
#include "core/route/qlk/reader.h"

extern const char* const kGeoDir;  // geo_dir.cc

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace rule_set_bench {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

template <class F>
double NanosPer(size_t n, F f) {
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(n);
}

size_t sink = 0;  // printed at the end, so no lookup is optimised away

}  // namespace

int Main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string dir = kGeoDir;
  const auto site_bytes = ReadFile(dir + "/geosite-cn.qlk");
  const auto ip_bytes = ReadFile(dir + "/geoip-cn.qlk");
  if (site_bytes.empty() || ip_bytes.empty()) {
    std::fprintf(stderr, "build the geo_sets target first (%s)\n", dir.c_str());
    return 1;
  }

  // Loading: the median of `rounds` reads of both files.
  std::vector<double> load_ms;
  const long rss_before = RSSKiB();
  std::vector<quorlane::qlk::File> kept;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto site = quorlane::qlk::Read(site_bytes);
    auto ip = quorlane::qlk::Read(ip_bytes);
    load_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!site || !ip) return 1;
    if (r == 0) {
      kept.push_back(std::move(*site));
      kept.push_back(std::move(*ip));
    }
  }
  const long rss_loaded = RSSKiB();
  std::sort(load_ms.begin(), load_ms.end());
  const auto& domains = *kept[0].rules[0].default_options.DomainMatcher;
  const auto& addresses = *kept[1].rules[0].default_options.IPSet;

  // Names: half under listed suffixes, half not.
  std::vector<std::string> names;
  const char* hits[] = {"www.baidu.com", "a.b.qq.com", "news.sina.com.cn", "img.alicdn.com", "x.y.z.gov.cn"};
  const char* misses[] = {"www.example.com", "a.b.google.com", "cdn.jsdelivr.net", "en.wikipedia.org", "x.y.z.io"};
  for (int i = 0; i < 5; ++i) {
    names.push_back(hits[i]);
    names.push_back(misses[i]);
  }
  std::unordered_set<std::string> plain_suffixes{"cn", "baidu.com", "qq.com", "alicdn.com", "sina.com.cn"};
  for (int i = 0; i < 55; ++i) plain_suffixes.insert("filler" + std::to_string(i) + ".com");
  auto plain_match = [&](const std::string& name) {
    for (size_t pos = 0;; ++pos) {
      if (plain_suffixes.count(name.substr(pos))) return true;
      pos = name.find('.', pos);
      if (pos == std::string::npos) return false;
    }
  };

  std::mt19937 rng(7);
  std::vector<boost::asio::ip::address> ips;
  for (int i = 0; i < 4096; ++i) ips.push_back(boost::asio::ip::address_v4(rng()));
  std::vector<uint32_t> starts;
  for (uint32_t v = 0; v < 7000; ++v) starts.push_back(v * 613566);  // a sorted list as large as the set
  const size_t n = 2'000'000;
  const double trie_ns = NanosPer(n, [&](size_t i) { sink += domains.MatchDomain(names[i % names.size()]); });
  const double hash_ns = NanosPer(n, [&](size_t i) { sink += plain_match(names[i % names.size()]); });
  const double set_ns = NanosPer(n, [&](size_t i) { sink += addresses.Contains(ips[i % ips.size()]); });
  const double search_ns = NanosPer(n, [&](size_t i) {
    const uint32_t v = ips[i % ips.size()].to_v4().to_uint();
    sink += size_t(std::upper_bound(starts.begin(), starts.end(), v) - starts.begin());
  });

  const auto stars = quorlane::succinct::DomainSet::FromAdGuard(
      std::vector<std::string>{"||*a*a*a*a*a*a*a*a*a*a*b^", "*x*y*z*", "||ads.*.example^"});
  const std::string long_name = std::string(200, 'a') + ".com";
  const double star_ns = NanosPer(2000, [&](size_t) { sink += stars.MatchAdGuard(long_name); });

  std::printf("load both sets: median %.3f ms (of %d), resident +%ld KiB for one loaded copy (files %zu + %zu bytes)\n",
              load_ms[load_ms.size() / 2], rounds, rss_loaded - rss_before, site_bytes.size(), ip_bytes.size());
  std::printf("domain lookup: succinct trie %.1f ns, hash-set suffix walk %.1f ns (ratio %.2f)\n", trie_ns, hash_ns,
              trie_ns / hash_ns);
  std::printf("address lookup: geoip-cn ranges %.1f ns, plain binary search %.1f ns (ratio %.2f)\n", set_ns, search_ns,
              set_ns / search_ns);
  std::printf("AdGuard lookup with many stars, 204-byte name: %.1f us\n", star_ns / 1000);
  std::printf("(%zu hits)\n", sink);
  return 0;
}

}  // namespace rule_set_bench
