#pragma once
// A list of IP addresses and networks ("127.0.0.0/8", "::1", "10.1.2.3"), and whether an
// address is in it. IPv4 addresses seen as IPv6 ("::ffff:10.1.2.3") count as IPv4, in the list
// and as peers. A network shorter than /8 is refused (a slip that would open everything) unless
// written as the whole space on purpose: "0.0.0.0/0" or "::/0".
#include <string>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace kavro {

class TAddressList {
 public:
  // The entries that read as an address or a network; `rejected` gets the others.
  static TAddressList Parse(const std::vector<std::string>& entries, std::vector<std::string>* rejected = nullptr);
  // True for an address (text, as the listener reports peers) that one entry covers.
  bool Contains(const std::string& address) const;
  bool Empty() const { return FV4.empty() && FV6.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> FV4;
  std::vector<boost::asio::ip::network_v6> FV6;
};

// True when the text is one address or network the list would take.
bool IsAddressOrNetwork(const std::string& entry);

}  // namespace kavro
