// The header checks that keep browsers of other sites and forged proxies off operators' routes.
#include <gtest/gtest.h>

#include "http/access_checks.h"

namespace kavro {
namespace {

TEST(AccessChecks, ClientBehindTrustedProxies) {
  const TAddressList trusted = TAddressList::Parse({"127.0.0.1", "10.9.0.0/16"});
  const struct {
    const char* peer;
    const char* forwarded;
    const char* client;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},                                  // no header: the proxy itself
      {"127.0.0.1", "203.0.113.7", "203.0.113.7"},                    // nginx on the node
      {"127.0.0.1", "198.51.100.1, 203.0.113.7", "203.0.113.7"},      // what the client claims is ignored
      {"127.0.0.1", "203.0.113.7, 10.9.1.1", "203.0.113.7"},          // two trusted proxies in a row
      {"127.0.0.1", "10.9.1.1", "10.9.1.1"},                          // only trusted hops: the first
      {"192.0.2.5", "127.0.0.1", "192.0.2.5"},                        // an untrusted peer cannot claim loopback
      {"127.0.0.1", "127.0.0.1\r\nX: y", nullptr},                    // not an address
      {"127.0.0.1", "unknown", nullptr},
      {"127.0.0.1", " ::1 ", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.forwarded);
    const auto client = ForwardedClient(c.peer, c.forwarded, trusted);
    // Fatal on a mismatch, so the comparison below runs only when both sides agree that there is a
    // client.
    ASSERT_EQ(client.has_value(), c.client != nullptr);
    if (client) { EXPECT_EQ(*client, c.client); }
  }
  // With no trusted proxies the header has no weight, and even a loopback peer stands for itself.
  EXPECT_EQ(ForwardedClient("127.0.0.1", "203.0.113.7", TAddressList::Parse({})), "127.0.0.1");
}

// Covers three separate checks: the Host header, the Origin header against the host and the CORS
// list, and the media type of a body.
TEST(AccessChecks, HostsOriginsAndMediaTypes) {
  const std::vector<std::string> names{"kavro.airport.example"};
  const struct {
    const char* host;
    bool allowed;
  } hosts[] = {
      {"", true}, {"127.0.0.1:17150", true}, {"localhost:17150", true}, {"LOCALHOST", true}, {"[::1]:17150", true},
      {"10.0.0.5", true}, {"kavro.airport.example:17150", true}, {"Kavro.Airport.Example.", true},
      {"attacker.example:17150", false}, {"localhost.attacker.example", false}, {"127.0.0.1.nip.io", false},
  };
  // Literal addresses, localhost and the configured names pass, whatever the port, the case or a
  // final dot. The whole name has to match: "127.0.0.1.nip.io" only begins like an address and is
  // refused.
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    EXPECT_EQ(HostAllowed(h.host, names), h.allowed);
  }
  // Written with a final slash, which an Origin header does not have, and still expected to match.
  const std::vector<std::string> cors{"https://console.example/"};
  const struct {
    const char* origin;
    const char* host;
    bool allowed;
  } origins[] = {
      {"", "127.0.0.1:17150", true},
      {"http://127.0.0.1:17150", "127.0.0.1:17150", true},
      {"https://kavro.airport.example", "kavro.airport.example", true},
      {"https://console.example", "127.0.0.1:17150", true},
      {"http://attacker.example", "127.0.0.1:17150", false},
      {"null", "127.0.0.1:17150", false},
      {"http://127.0.0.1:8080", "127.0.0.1:17150", false},
  };
  // An absent origin passes. Otherwise it has to be the host itself, port included, or be on the
  // CORS list: port 8080 against 17150 is refused, and so is the literal "null".
  for (const auto& o : origins) {
    SCOPED_TRACE(o.origin);
    EXPECT_EQ(OriginAllowed(o.origin, o.host, cors), o.allowed);
  }
  // Case and parameters such as a charset do not matter. An empty type is not taken as JSON.
  EXPECT_TRUE(JsonMediaType("application/json"));
  EXPECT_TRUE(JsonMediaType("Application/JSON; charset=utf-8"));
  EXPECT_FALSE(JsonMediaType("text/plain"));
  EXPECT_FALSE(JsonMediaType("application/x-www-form-urlencoded"));
  EXPECT_FALSE(JsonMediaType(""));
}

}  // namespace
}  // namespace kavro
