// Which peers a list of addresses and networks takes in.
#include <gtest/gtest.h>

#include "platform/address_list.h"

namespace kavro {
namespace {

TEST(AddressList, NetworksAddressesAndMappedPeers) {
  std::vector<std::string> rejected;
  const TAddressList list =
      TAddressList::Parse({"127.0.0.0/8", "::1", " 10.1.2.3 ", "192.168.7.9/24", "fd00::/8", "gate-4", "10.0.0.0/33"},
                          &rejected);
  // Rejected entries come back as written and in order, and the others still take effect. A /33 is
  // longer than an IPv4 address.
  EXPECT_EQ(rejected, (std::vector<std::string>{"gate-4", "10.0.0.0/33"}));
  const struct {
    const char* peer;
    bool in;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.255.255", true}, {"128.0.0.1", false},
      {"::1", true},             {"::2", false},            {"10.1.2.3", true},
      {"10.1.2.4", false},       {"192.168.7.200", true},   {"192.168.8.1", false},
      {"fd12:3456::1", true},    {"fe80::1", false},        {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.4", false}, {"", false},               {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(list.Contains(c.peer), c.in);
  }
  EXPECT_TRUE(TAddressList::Parse({}).Empty());
  // A list whose only entry was rejected takes in nobody, not everybody.
  EXPECT_FALSE(TAddressList::Parse({"nobody"}).Contains("127.0.0.1"));
  EXPECT_TRUE(IsAddressOrNetwork("::1"));
  EXPECT_FALSE(IsAddressOrNetwork("localhost"));
}

TEST(AddressList, MappedEntriesMatchTheirIPv4PeersAndShortPrefixesAreRefused) {
  std::vector<std::string> rejected;
  const TAddressList list = TAddressList::Parse(
      {"::ffff:10.1.2.3", "::ffff:192.168.0.0/112", "10.0.0.0/7", "0.0.0.0/1", "::/4", "1.2.3.4/", "10.0.0.0/x"}, &rejected);
  // /7, /1 and /4 are too short, while /8 is accepted, as the last check shows. A slash without a
  // number is an error too, not a single address.
  EXPECT_EQ(rejected, (std::vector<std::string>{"10.0.0.0/7", "0.0.0.0/1", "::/4", "1.2.3.4/", "10.0.0.0/x"}));
  EXPECT_TRUE(list.Contains("10.1.2.3"));
  EXPECT_TRUE(list.Contains("::ffff:10.1.2.3"));
  // A mapped /112 leaves 112 - 96 = 16 bits of IPv4 prefix, so all of 192.168.x.x matches.
  EXPECT_TRUE(list.Contains("192.168.44.5"));
  EXPECT_FALSE(list.Contains("10.1.2.4"));
  EXPECT_FALSE(list.Contains("11.0.0.1"));
  // The whole space only when written so.
  EXPECT_TRUE(TAddressList::Parse({"0.0.0.0/0"}).Contains("203.0.113.9"));
  EXPECT_TRUE(TAddressList::Parse({"::/0"}).Contains("2001:db8::1"));
  EXPECT_TRUE(IsAddressOrNetwork("10.0.0.0/8"));
}

}  // namespace
}  // namespace kavro
