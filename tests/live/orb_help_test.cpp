// The ORB's arguments of the live programs: each default is given unless
// the caller gives that very option (a longer option of the same stem does
// not replace it), the caller's options come last; and the names that
// naming-service lookups keep whole; exceptions told with what they mean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/OrbHelp.h"

namespace {

using rtstat::live::liveOrbDefaults;
using rtstat::live::orbArguments;
using Args = std::vector<std::string>;

TEST(OrbArguments, ADefaultGoesOnlyWhenTheCallerGivesThatOption) {
  const Args defaults = {"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBclientCallTimeOutPeriod",
                         "5000",         "-ORBgiopMaxMsgSize",  "268435456"};
  struct Case {
    Args given;
    Args expected;  // after argv0
  };
  const std::vector<Case> cases = {
      {{}, defaults},
      {{"-ORBendPoint", "giop:tcp:10.1.2.3:5000"},
       {"-ORBclientCallTimeOutPeriod", "5000", "-ORBgiopMaxMsgSize", "268435456", "-ORBendPoint",
        "giop:tcp:10.1.2.3:5000"}},
      // Publishing another address does not make the ORB listen elsewhere:
      // the loopback endpoint stays.
      {{"-ORBendPointPublish", "giop:tcp:192.0.2.1:5000"},
       {"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBclientCallTimeOutPeriod", "5000",
        "-ORBgiopMaxMsgSize", "268435456", "-ORBendPointPublish", "giop:tcp:192.0.2.1:5000"}},
      {{"-ORBgiopMaxMsgSize", "1000", "-ORBtraceLevel", "10"},
       {"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBclientCallTimeOutPeriod", "5000",
        "-ORBgiopMaxMsgSize", "1000", "-ORBtraceLevel", "10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    Args expected = {"prog"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(orbArguments("prog", liveOrbDefaults(), c.given), expected);
  }
}

TEST(ValidName, OneComponentWithoutKind) {
  for (const std::string good : {"RtStat", "Events_2", "a-b"}) {
    EXPECT_TRUE(rtstat::live::validName(good)) << good;
  }
  for (const std::string bad : {"", "a.b", "ctx/RtStat", "."}) {
    EXPECT_FALSE(rtstat::live::validName(bad)) << bad;
  }
}

TEST(Describe, AnExceptionsNameIsFollowedByWhatItMeans) {
  EXPECT_EQ(rtstat::live::describe(CORBA::TRANSIENT(0, CORBA::COMPLETED_NO)),
            "TRANSIENT: cannot connect to it: nothing answers at its address");
  EXPECT_EQ(rtstat::live::describe(CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE)),
            "TIMEOUT: no answer within the call time-out");
  EXPECT_EQ(rtstat::live::describe(CosNaming::NamingContext::NotFound()),
            "NotFound: no such name in the naming service");
  EXPECT_EQ(rtstat::live::describe(CORBA::UNKNOWN(0, CORBA::COMPLETED_NO)), "UNKNOWN");
}

}  // namespace
