/*
 * Turns the four fake-IP items into bytes and back. MarshalBinary shapes each field with
 * PrefixForm or AddressForm and puts a length before it; UnmarshalBinary reads the items in the
 * same fixed order through ReadItem, which cuts out the bytes and hands them to the decoder for
 * that field. Nothing in the bytes says which item is which, so both orders must change together.
 */
#include "core/adapter/fakeip_metadata.h"

#include <limits>

#include "core/adapter/binary_reader.h"

namespace quorlane::adapter {
namespace {

using boost::asio::ip::address;

constexpr uint8_t kUnsetPrefix = 0xFF;

void AppendAddress(std::vector<uint8_t>& out, const address& addr) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

std::vector<uint8_t> AddressForm(const std::optional<ZonedAddress>& a) {
  std::vector<uint8_t> out;
  // An unset address has no bytes, so it is stored as a length of zero and nothing more.
  if (!a) return out;
  AppendAddress(out, a->addr);
  if (a->addr.is_v6()) out.insert(out.end(), a->zone.begin(), a->zone.end());
  return out;
}

std::vector<uint8_t> PrefixForm(const std::optional<option::Prefix>& p) {
  std::vector<uint8_t> out;
  if (!p) return {kUnsetPrefix};
  AppendAddress(out, p->addr);
  // The prefix length goes last, so an IPv4 prefix takes five bytes and an IPv6 one seventeen.
  out.push_back(static_cast<uint8_t>(p->bits));
  return out;
}

Result<std::optional<ZonedAddress>> DecodeAddress(std::span<const uint8_t> b) {
  if (b.empty()) return std::optional<ZonedAddress>();
  if (b.size() == 4) {
    boost::asio::ip::address_v4::bytes_type v4;
    std::copy(b.begin(), b.end(), v4.begin());
    return std::optional<ZonedAddress>(ZonedAddress{boost::asio::ip::make_address_v4(v4), {}});
  }
  // Whatever follows the sixteenth byte is the zone, so 20 bytes give a four-byte zone. Lengths 1
  // to 3 and 5 to 15 fall through to the error.
  if (b.size() >= 16) {
    boost::asio::ip::address_v6::bytes_type v6;
    std::copy(b.begin(), b.begin() + 16, v6.begin());
    return std::optional<ZonedAddress>(
        ZonedAddress{boost::asio::ip::make_address_v6(v6), std::string(b.begin() + 16, b.end())});
  }
  return Error::New("invalid address length: " + std::to_string(b.size()));
}

Result<std::optional<option::Prefix>> DecodePrefix(std::span<const uint8_t> b) {
  if (b.empty()) return Error::New("invalid prefix length: 0");
  // For the single unset byte this decodes zero bytes, which gives no address and so an unset
  // prefix below.
  QL_ASSIGN_OR_RETURN(auto addr, DecodeAddress(b.first(b.size() - 1)));
  int bits = b.back();
  // A prefix length out of range reads as unset, not as an error: after four address bytes, 32 is
  // kept and 33 gives nothing.
  if (!addr || bits > (addr->addr.is_v4() ? 32 : 128)) return std::optional<option::Prefix>();
  return std::optional<option::Prefix>(option::Prefix{addr->addr, bits});
}

// The next item's bytes.
Result<std::span<const uint8_t>> Item(BinaryReader& r) {
  if (r.Remaining() < 2) return ErrFakeIPMetadataDamaged();
  QL_ASSIGN_OR_RETURN(uint16_t n, r.Uint16());
  return r.Take(n);
}

template <typename T, typename Decode>
Error ReadItem(BinaryReader& r, T& field, Decode decode) {
  QL_ASSIGN_OR_RETURN(auto bytes, Item(r));
  QL_ASSIGN_OR_RETURN(field, decode(bytes));
  return {};
}

}  // namespace

const Error& ErrFakeIPMetadataDamaged() {
  static const Error& err = *new Error(Error::New("fake-ip metadata damaged"));
  return err;
}

Result<std::vector<uint8_t>> FakeIPMetadata::MarshalBinary() const {
  std::vector<uint8_t> out;
  for (const auto& item :
       {PrefixForm(inet4_range), PrefixForm(inet6_range), AddressForm(inet4_current), AddressForm(inet6_current)}) {
    // Two bytes hold at most 65535. A longer item would have its length cut off, and the reader
    // would lose its place.
    if (item.size() > std::numeric_limits<uint16_t>::max()) return Error::New("fake-ip metadata item too long");
    out.push_back(static_cast<uint8_t>(item.size() >> 8));
    out.push_back(static_cast<uint8_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

Error FakeIPMetadata::UnmarshalBinary(std::span<const uint8_t> data) {
  BinaryReader r(data);
  QL_RETURN_IF_ERROR(ReadItem(r, inet4_range, DecodePrefix));
  QL_RETURN_IF_ERROR(ReadItem(r, inet6_range, DecodePrefix));
  QL_RETURN_IF_ERROR(ReadItem(r, inet4_current, DecodeAddress));
  QL_RETURN_IF_ERROR(ReadItem(r, inet6_current, DecodeAddress));
  return {};
}

}  // namespace quorlane::adapter
