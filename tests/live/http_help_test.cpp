// The --http address of both live programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/HttpHelp.h"
#include "live/WebGuard.h"

namespace {

TEST(HttpAddressTest, AddressesAreNumericWithAPort) {
  struct Case {
    std::string address;
    std::string host;  // "" : refused
    int port;
  };
  // Only numeric addresses with a port from 0 to 65535 are accepted, and IPv6 only in brackets; a
  // host name, a bracketed IPv4 address, an empty part, a sign or leading zeros are all refused.
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "127.0.0.1", 0},     {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"[::1]:8080", "::1", 8080},         {"[::1]:65535", "::1", 65535},
      {"127.0.0.1:65536", "", 0},          {"127.0.0.1", "", 0},
      {"localhost:80", "", 0},             {"::1:80", "", 0},
      {"[::1:80", "", 0},                  {"127.0.0.1:", "", 0},
      {"127.0.0.1:-1", "", 0},             {":80", "", 0},
      {"[127.0.0.1]:80", "", 0},           {"256.1.1.1:80", "", 0},
      {"[]:80", "", 0},                    {"127.0.0.1:+80", "", 0},
      // A port with leading zeros (080: 80, or an octal 64?) is refused.
      {"127.0.0.1:080", "", 0},            {"[::1]:00", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host;
    // Starting at -1 keeps a parse that never sets the port apart from the accepted port 0.
    int port = -1;
    std::string error;
    // The parse succeeds exactly for the cases with an expected host, and host and port are
    // checked only then.
    EXPECT_EQ(rtstat::live::parseHttpAddress(c.address, host, port, error), !c.host.empty());
    if (!c.host.empty()) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      // Every refusal carries the same hint in its error text.
      EXPECT_NE(error.find(": give ADDRESS:PORT"), std::string::npos);
    }
  }
}


// The plain-HTTP warning is for addresses beyond loopback only.
TEST(HttpAddressTest, LoopbackAddressesAreKnown) {
  for (const char* host : {"127.0.0.1", "127.10.0.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(rtstat::live::isLoopbackHost(host)) << host;
  }
  for (const char* host :
       {"0.0.0.0", "::", "10.0.0.5", "128.0.0.1", "::ffff:10.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(rtstat::live::isLoopbackHost(host)) << host;
  }
}

}  // namespace
