// Basic authentication: the right password lets a user in, anything else is
// refused at the cost of a bcrypt (an unknown user too), a header that is
// not "Basic base64(user:password)" is malformed; successes are remembered,
// boundedly, and refusals never are.
#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/BasicAuth.h"
#include "support/TestCerts.h"

namespace {

using rtstat::live::BasicAuth;
using Outcome = BasicAuth::Outcome;

std::string bcrypt(const std::string& password) { return rtstat_test::bcryptHash(password); }

std::string base64(const std::string& text) {
  // The standard base64 alphabet: each 6-bit group is an index into these 64 characters.
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each step packs up to three bytes into a 24-bit number and writes four characters.
  // "alice:wonderland" has 16 bytes: five full groups and one byte left, giving 24 characters that
  // end in "==".
  for (size_t i = 0; i < text.size(); i += 3) {
    // The cast keeps bytes at or above 0x80 from sign-extending. Bytes past the end stay zero.
    uint32_t n = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    // Without a second byte in the group, the third and fourth characters are '='. Without a third
    // byte, only the fourth is.
    out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? digits[n & 63] : '=';
  }
  return out;
}

std::string basic(const std::string& user, const std::string& password) {
  // The header is the user, a colon, then the password, all base64-encoded. Bob's password holds
  // its own ':' and a blank.
  return "Basic " + base64(user + ":" + password);
}

class BasicAuthTest : public ::testing::Test {
 protected:
  // Three passwords are hashed once for the whole suite, not once per test.
  static void SetUpTestSuite() {
    users = new std::vector<std::pair<std::string, std::string>>{
        {"alice", bcrypt("wonderland")}, {"bob", bcrypt("pa:ss word")}, {"", bcrypt("nameless")}};
  }
  static void TearDownTestSuite() { delete users; }
  static std::vector<std::pair<std::string, std::string>>* users;
};

std::vector<std::pair<std::string, std::string>>* BasicAuthTest::users = nullptr;

TEST_F(BasicAuthTest, EachHeaderGetsItsOutcomeAndOnlyARefusalOrSuccessCostsABcrypt) {
  struct Case {
    const char* what;
    // A null header stands for no header at all, because check takes a pointer.
    std::unique_ptr<std::string> header;
    Outcome outcome;
    std::string user;
    uint64_t hashes;
  };
  // Wraps a header text in a pointer to fill the cases.
  auto h = [](const std::string& text) { return std::make_unique<std::string>(text); };
  Case cases[] = {
      {"the right password", h(basic("alice", "wonderland")), Outcome::kGranted, "alice", 1},
      {"a password with ':' and a blank", h(basic("bob", "pa:ss word")), Outcome::kGranted, "bob",
       1},
      {"an empty user name", h(basic("", "nameless")), Outcome::kGranted, "", 1},
      {"the scheme in any case, blanks around", h("  bAsIc   " + base64("alice:wonderland") + " "),
       Outcome::kGranted, "alice", 1},
      {"no padding", h("Basic YWxpY2U6d29uZGVybGFuZA"), Outcome::kGranted, "alice", 1},
      {"a wrong password", h(basic("alice", "Wonderland")), Outcome::kRefused, "", 1},
      {"another user's password", h(basic("alice", "nameless")), Outcome::kRefused, "", 1},
      {"an unknown user", h(basic("mallory", "wonderland")), Outcome::kRefused, "", 1},
      {"no header", nullptr, Outcome::kMissing, "", 0},
      {"another scheme", h("Bearer " + base64("alice:wonderland")), Outcome::kMalformed, "", 0},
      {"the scheme alone", h("Basic"), Outcome::kMalformed, "", 0},
      {"the scheme glued to the value", h("Basic" + base64("alice:wonderland")),
       Outcome::kMalformed, "", 0},
      {"not base64", h("Basic alice:wonderland"), Outcome::kMalformed, "", 0},
      {"a truncated base64", h("Basic YWxpY2U6d29uZGVybGFuZ"), Outcome::kMalformed, "", 0},
      {"no ':'", h("Basic " + base64("alicewonderland")), Outcome::kMalformed, "", 0},
      {"a NUL in the password", h(basic("alice", std::string("wonderland\0x", 12))),
       Outcome::kMalformed, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new cache for each case means hashed() counts only this case's bcrypts. An earlier grant
    // cannot spare one.
    BasicAuth auth(*users);  // a fresh cache
    const BasicAuth::Result result = auth.check(c.header.get());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.user, c.user);
    // A missing or malformed header never gets to a bcrypt, so it counts 0.
    EXPECT_EQ(auth.hashed(), c.hashes);
  }
}

TEST_F(BasicAuthTest, ASuccessIsRememberedAndARefusalIsNot) {
  BasicAuth auth(*users);
  const std::string right = basic("alice", "wonderland");
  const std::string wrong = basic("alice", "looking-glass");
  ASSERT_EQ(auth.check(&right).outcome, Outcome::kGranted);
  ASSERT_EQ(auth.check(&right).outcome, Outcome::kGranted);
  // The second right check is answered from the cache, so the count stays at 1.
  EXPECT_EQ(auth.hashed(), 1u);
  // A wrong password, even after the right one, pays its bcrypt each time.
  EXPECT_EQ(auth.check(&wrong).outcome, Outcome::kRefused);
  EXPECT_EQ(auth.check(&wrong).outcome, Outcome::kRefused);
  EXPECT_EQ(auth.hashed(), 3u);
  // A password is remembered for its user only.
  const std::string otherUser = basic("bob", "wonderland");
  // Bob with alice's cached password is refused: the cache holds the password for alice only.
  EXPECT_EQ(auth.check(&otherUser).outcome, Outcome::kRefused);
}

TEST_F(BasicAuthTest, TheCacheHoldsAtMostItsBoundAndForgetsAfterItsTime) {
  // Bound 1. Alice hashes (1), bob hashes and pushes her out (2), alice hashes again (3), then her
  // last check is served from the cache.
  BasicAuth bounded(*users, 1);
  const std::string alice = basic("alice", "wonderland");
  const std::string bob = basic("bob", "pa:ss word");
  for (const std::string* header : {&alice, &bob, &alice, &alice}) {
    EXPECT_EQ(bounded.check(header).outcome, Outcome::kGranted);
  }
  EXPECT_EQ(bounded.hashed(), 3u);  // bob pushed alice out; then she stayed

  // A time of 0 means nothing stays cached, so both checks hash.
  BasicAuth forgetful(*users, 16, 0);
  EXPECT_EQ(forgetful.check(&alice).outcome, Outcome::kGranted);
  EXPECT_EQ(forgetful.check(&alice).outcome, Outcome::kGranted);
  EXPECT_EQ(forgetful.hashed(), 2u);
}

TEST_F(BasicAuthTest, ChecksFromManyThreadsAgree) {
  // Three users can be granted but only two fit, so threads keep pushing each other's entries out.
  BasicAuth auth(*users, 2);
  const std::vector<std::pair<std::string, Outcome>> headers = {
      {basic("alice", "wonderland"), Outcome::kGranted},
      {basic("bob", "pa:ss word"), Outcome::kGranted},
      {basic("", "nameless"), Outcome::kGranted},
      {basic("alice", "x"), Outcome::kRefused},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread starts at a different header, so the four threads mix checks of every
        // header.
        const auto& [header, outcome] = headers[(t + i) % headers.size()];
        if (auth.check(&header).outcome != outcome) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
