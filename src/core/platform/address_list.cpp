/*
 * Turns textual addresses and networks into two lists of canonical networks, one per IP version,
 * and tests a peer address against them. Parsing and lookup both fold an IPv4-mapped IPv6 address
 * into plain IPv4, so the two sides meet in the same list. One entry reader serves the list
 * builder and the standalone check, so both accept the same text.
 */
#include "platform/address_list.h"

#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace kavro {
namespace {

namespace ip = boost::asio::ip;

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One entry as a network: an address alone covers itself. An IPv4 address or network written
// in its IPv6 form ("::ffff:10.1.2.3", "::ffff:10.0.0.0/104") is that IPv4 one. A network
// shorter than /8 is refused unless it is the whole space written on purpose ("0.0.0.0/0", "::/0").
bool ReadEntry(const std::string& entry, std::vector<ip::network_v4>& v4, std::vector<ip::network_v6>& v6) {
  const std::string text = Trimmed(entry);
  const auto slash = text.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(text.substr(0, slash), ec);
  if (ec) return false;
  int prefix = address.is_v4() ? 32 : 128;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    // Three digits at most keep std::stoi from overflowing, and the digit test also refuses signs
    // and blanks.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = std::stoi(digits);
    if (prefix > (address.is_v4() ? 32 : 128)) return false;
  }
  // The first 96 bits are the fixed mapped part, so /104 becomes /8, while /100 becomes /4 and is
  // refused below. The second pass sees an IPv4 address, so the recursion goes one level deep.
  if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= 96) {
    const auto mapped = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return ReadEntry(mapped.to_string() + "/" + std::to_string(prefix - 96), v4, v6);
  }
  const bool everything = prefix == 0 && address.is_unspecified();
  if (prefix < 8 && !everything) return false;
  if (address.is_v4())
    v4.push_back(ip::network_v4(address.to_v4(), static_cast<unsigned short>(prefix)).canonical());
  else
    v6.push_back(ip::network_v6(address.to_v6(), static_cast<unsigned short>(prefix)).canonical());
  return true;
}

}  // namespace

TAddressList TAddressList::Parse(const std::vector<std::string>& entries, std::vector<std::string>* rejected) {
  TAddressList list;
  for (const std::string& entry : entries)
    if (!ReadEntry(entry, list.FV4, list.FV6) && rejected) rejected->push_back(entry);
  return list;
}

bool TAddressList::Contains(const std::string& text) const {
  boost::system::error_code ec;
  ip::address address = ip::make_address(Trimmed(text), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (address.is_v4()) {
    const std::uint32_t bits = address.to_v4().to_uint();
    for (const auto& net : FV4)
      if ((bits & net.netmask().to_uint()) == net.network().to_uint()) return true;
    return false;
  }
  const ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  for (const auto& net : FV6) {
    const ip::address_v6::bytes_type prefix = net.network().to_bytes();
    int left = net.prefix_length();
    bool inside = true;
    // Compares only the bytes that the prefix reaches. For /20 the first two masks are 0xFF, then
    // left is 4 and 0xFF << 4 is cut to 0xF0. A /0 never enters the loop and so covers every
    // address that gets here.
    for (std::size_t i = 0; i < bytes.size() && left > 0 && inside; ++i, left -= 8) {
      const auto mask = static_cast<std::uint8_t>(left >= 8 ? 0xFF : 0xFF << (8 - left));
      inside = (bytes[i] & mask) == (prefix[i] & mask);
    }
    if (inside) return true;
  }
  return false;
}

bool IsAddressOrNetwork(const std::string& entry) {
  std::vector<ip::network_v4> v4;
  std::vector<ip::network_v6> v6;
  return ReadEntry(entry, v4, v6);
}

}  // namespace kavro
