/*
 * Hands out made-up addresses from configured ranges, one per domain and family, and maps them
 * back to the domain. Store keeps a cursor per family and moves it forward in Create, starting
 * over at the end of the range, so old addresses are reused. The mappings live in the cache file
 * if it keeps them, otherwise in MemoryStorage. Start must run before Create, as it picks the
 * storage and either resumes the saved cursors or resets everything.
 */
#include "core/dns/fakeip/store.h"

#include "core/common/service/registry.h"

namespace quorlane::dns::fakeip {
namespace {

using Bytes16 = boost::asio::ip::address_v6::bytes_type;

// IPv4 fills the first 4 bytes and the rest stay zero; `width` tells the callers how many bytes
// count.
Bytes16 ToBytes(const Address& a, int& width) {
  Bytes16 out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    width = 4;
  } else {
    out = a.to_v6().to_bytes();
    width = 16;
  }
  return out;
}

Address FromBytes(const Bytes16& b, int width) {
  if (width == 4) return boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  return boost::asio::ip::address_v6(b);
}

// The prefix's address with its host bits cleared (ones = set).
Address WithHostBits(const option::Prefix& p, bool ones) {
  int width = 0;
  Bytes16 b = ToBytes(p.addr, width);
  // Masks byte by byte: for /15 the second byte keeps 15 - 8 = 7 bits, mask 0xFE, and the later
  // bytes keep none.
  for (int i = 0; i < width; ++i) {
    int keep = p.bits - i * 8;
    uint8_t mask = keep >= 8 ? 0xFF : keep <= 0 ? 0 : uint8_t(0xFF << (8 - keep));
    b[i] = ones ? uint8_t(b[i] | ~mask) : uint8_t(b[i] & mask);
  }
  return FromBytes(b, width);
}

bool InPrefix(const option::Prefix& p, const Address& a) {
  // The families must match first, because the same prefix length means different things in 4 and
  // 16 bytes.
  if (p.addr.is_v4() != a.is_v4()) return false;
  return WithHostBits(option::Prefix{a, p.bits}, false) == WithHostBits(p, false);
}

// a + n; nothing past the end of the family.
std::optional<Address> Add(const Address& a, unsigned n) {
  int width = 0;
  Bytes16 b = ToBytes(a, width);
  unsigned carry = n;
  // Adds from the last byte upwards: 255 + 1 gives 256, so the byte becomes 0 and 1 is carried to
  // the byte before it. A carry left after the first byte means the family's end was passed.
  for (int i = width - 1; i >= 0 && carry; --i) {
    unsigned v = b[i] + (carry & 0xFF);
    carry = (carry >> 8) + (v >> 8);
    b[i] = uint8_t(v);
  }
  if (carry) return std::nullopt;
  return FromBytes(b, width);
}

std::optional<adapter::ZonedAddress> Zoned(const std::optional<Address>& a) {
  if (!a) return std::nullopt;
  return adapter::ZonedAddress{*a, ""};
}

}  // namespace

Error MemoryStorage::FakeIPStore(const Address& address, const std::string& domain) {
  // FakeIPReset takes the two locks in this same order; reversing it in one place could deadlock.
  std::unique_lock a(address_mu_);
  std::unique_lock d(domain_mu_);
  auto& domains = address.is_v4() ? domain4_ : domain6_;
  // A reused address still belongs to its former domain. Dropping that name keeps it from
  // resolving to an address that now means another domain.
  if (auto it = by_address_.find(address); it != by_address_.end()) domains.erase(it->second);
  by_address_[address] = domain;
  domains[domain] = address;
  return {};
}

std::optional<std::string> MemoryStorage::FakeIPLoad(const Address& address) {
  std::shared_lock lock(address_mu_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return std::nullopt;
  return it->second;
}

std::optional<Address> MemoryStorage::FakeIPLoadDomain(const std::string& domain, bool want_ipv6) {
  std::shared_lock lock(domain_mu_);
  const auto& domains = want_ipv6 ? domain6_ : domain4_;
  auto it = domains.find(domain);
  if (it == domains.end()) return std::nullopt;
  return it->second;
}

Error MemoryStorage::FakeIPReset() {
  std::unique_lock a(address_mu_);
  std::unique_lock d(domain_mu_);
  by_address_.clear();
  domain4_.clear();
  domain6_.clear();
  return {};
}

Store::Store(Context ctx, log::ContextLoggerPtr logger, std::optional<option::Prefix> inet4,
             std::optional<option::Prefix> inet6)
    : ctx_(std::move(ctx)), logger_(std::move(logger)) {
  // The range is stored with its host bits cleared, so Start can compare it with a saved one
  // however the prefix was written. The last address is kept for Create to skip.
  if (inet4) {
    inet4_ = option::Prefix{WithHostBits(*inet4, false), inet4->bits};
    inet4_last_ = WithHostBits(*inet4, true);
  }
  if (inet6) {
    inet6_ = option::Prefix{WithHostBits(*inet6, false), inet6->bits};
    inet6_last_ = WithHostBits(*inet6, true);
  }
}

// Takes no lock itself; Close and Create call it with address_mu_ held, because it reads the
// cursors.
adapter::FakeIPMetadata Store::Metadata() const {
  adapter::FakeIPMetadata m;
  m.inet4_range = inet4_;
  m.inet6_range = inet6_;
  m.inet4_current = Zoned(inet4_current_);
  m.inet6_current = Zoned(inet6_current_);
  return m;
}

Error Store::Start() {
  auto cache = service::FromContext<adapter::CacheFile>(ctx_);
  std::shared_ptr<adapter::FakeIPStorage> storage;
  if (cache && cache->StoreFakeIP())
    storage = cache;
  else
    storage = std::make_shared<MemoryStorage>();
  auto saved = storage->FakeIPMetadata();
  std::lock_guard lock(address_mu_);
  // Saved cursors make sense only for unchanged ranges. On any difference both families start
  // again and the old mappings are dropped.
  if (saved && saved->inet4_range == inet4_ && saved->inet6_range == inet6_) {
    inet4_current_ = saved->inet4_current ? std::optional<Address>(saved->inet4_current->addr) : std::nullopt;
    inet6_current_ = saved->inet6_current ? std::optional<Address>(saved->inet6_current->addr) : std::nullopt;
  } else {
    inet4_current_ = inet4_ ? Add(inet4_->addr, 1) : std::nullopt;
    inet6_current_ = inet6_ ? Add(inet6_->addr, 1) : std::nullopt;
    (void)storage->FakeIPReset();
  }
  storage_ = std::move(storage);
  return {};
}

Error Store::Close() {
  std::lock_guard lock(address_mu_);
  if (!storage_) return {};
  return storage_->FakeIPSaveMetadata(Metadata());
}

// Needs only the ranges set by the constructor, so it also works before Start.
bool Store::Contains(const Address& address) const {
  return (inet4_ && InPrefix(*inet4_, address)) || (inet6_ && InPrefix(*inet6_, address));
}

std::optional<std::string> Store::Lookup(const Address& address) {
  if (!storage_) return std::nullopt;
  auto domain = storage_->FakeIPLoad(address);
  if (domain && domain->empty()) return std::nullopt;
  return domain;
}

// Clears the mappings but leaves the cursors, so allocation goes on from where it was.
Error Store::Reset() { return storage_ ? storage_->FakeIPReset() : Error{}; }

Result<Address> Store::Create(const std::string& domain, bool ipv6) {
  if (!storage_) return Error::New("fakeip store is not started");
  if (auto found = storage_->FakeIPLoadDomain(domain, ipv6)) return *found;
  std::lock_guard lock(address_mu_);
  // Looks again under the lock, since another thread may have given the domain an address after
  // the first look.
  if (auto found = storage_->FakeIPLoadDomain(domain, ipv6)) return *found;
  std::optional<Address>& current = ipv6 ? inet6_current_ : inet4_current_;
  const std::optional<option::Prefix>& range = ipv6 ? inet6_ : inet4_;
  const std::optional<Address>& last = ipv6 ? inet6_last_ : inet4_last_;
  if (!current || !range)
    return Error::New(ipv6 ? "missing IPv6 fakeip address range" : "missing IPv4 fakeip address range");
  std::optional<Address> next = Add(*current, 1);
  // The cursor starts at base + 1, so base + 2 is the first address given out, also after starting
  // over. A /30 has that one usable address, base + 3 being the last; in a /31, base + 2 lies
  // outside and the call fails.
  if (!next || *next == *last || !InPrefix(*range, *next)) next = Add(range->addr, 2);
  if (!next || !InPrefix(*range, *next)) return Error::New("fakeip address range too small");
  current = next;
  // A failed save is just logged: the caller still gets the address, and the cursor has already
  // moved.
  if (Error err = storage_->FakeIPStore(*next, domain)) logger_->Warn("save FakeIP cache: ", err);
  storage_->FakeIPSaveMetadataAsync(Metadata());
  return *next;
}

}  // namespace quorlane::dns::fakeip
