/*
 * Checks HTTP Basic credentials: credentialsOf parses the header, check picks the user's bcrypt
 * hash (or a dummy hash for a name that is no user's), and verify runs crypt_rn and compares the
 * result in constant time. Successes are remembered in m_cache as HMAC keys with an expiry, under
 * m_mutex. The constructor draws the HMAC secret and builds the dummy hash before any check, and
 * turns the cache off when no random bytes can be had.
 */
#include "live/BasicAuth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace rtstat::live {

namespace {

// The cost sits in the two digits after "$2b$": "$2b$12$..." gives 12; a hash too short or without
// digits there counts as cost 10.
int costOf(const std::string& hash) {
  // "$2b$10$...": checked by the reader, read again defensively.
  if (hash.size() < 7 || !std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return 10;
  }
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

int base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, its padding optional; false on any other character or a
// length no encoding has.
bool decodeBase64(const std::string& text, std::string& out) {
  size_t end = text.size();
  size_t padding = 0;
  // At most two '=' are stripped, so "QQ===" keeps one '=' in the text and fails as a bad
  // character.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  // Padding is only accepted when the whole text, padding included, is a multiple of 4 long.
  if (padding > 0 && text.size() % 4 != 0) return false;
  // A lone trailing character holds only 6 bits, never a whole byte, so no encoding ends that way.
  if (end % 4 == 1) return false;
  out.clear();
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < end; ++i) {
    const int digit = base64Digit(static_cast<unsigned char>(text[i]));
    if (digit < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    held += 6;
    // Each byte is taken from the top 8 of the held bits: "QQ" gives 12 bits 010000010000, held
    // drops to 4 and 01000001 ('A') is emitted; the 4 bits left over are dropped.
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The user and password of "Basic BASE64(user:password)"; the scheme's
// name in any case.
bool credentialsOf(const std::string& header, std::string& user, std::string& password) {
  size_t i = 0;
  while (i < header.size() && blank(header[i])) ++i;
  static const char kScheme[] = "basic";
  // The scheme matches letter by letter in any case, so "BASIC" and "Basic" both pass.
  for (const char* s = kScheme; *s != '\0'; ++s, ++i) {
    if (i >= header.size() || std::tolower(static_cast<unsigned char>(header[i])) != *s) {
      return false;
    }
  }
  // At least one blank must follow the scheme: "Basicxyz" is refused.
  if (i >= header.size() || !blank(header[i])) return false;
  while (i < header.size() && blank(header[i])) ++i;
  size_t end = header.size();
  while (end > i && blank(header[end - 1])) --end;
  std::string decoded;
  if (end == i || !decodeBase64(header.substr(i, end - i), decoded)) return false;
  // The split is at the first colon, so a password may hold colons but a user name never does.
  const size_t colon = decoded.find(':');
  // crypt() reads a C string: a NUL would cut the password short.
  if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

std::string makeDummyHash(int cost, const std::string& fallback) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  auto data = std::make_unique<crypt_data>();
  unsigned char noise[18];
  if (RAND_bytes(noise, sizeof noise) == 1 &&
      crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) !=
          nullptr) {
    std::string password;
    // Each random byte becomes a letter a to z, giving an 18-letter password nobody knows.
    for (unsigned char c : noise) password += static_cast<char>('a' + c % 26);
    const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
    // Only a result starting with '$' is taken as a hash.
    if (hash != nullptr && hash[0] == '$') return hash;
  }
  // Checking against a user's hash costs the same, and an unknown user is
  // refused whatever the comparison says.
  return fallback;
}

}  // namespace

const char BasicAuth::kChallenge[] = "Basic realm=\"rtstat\", charset=\"UTF-8\"";

BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users, size_t cacheEntries,
                     int cacheSeconds)
    : m_users(std::move(users)),
      m_cacheEntries(cacheEntries),
      m_cacheFor(std::chrono::seconds(cacheSeconds)) {
  // No randomness for the cache's key: no cache.
  if (RAND_bytes(m_secret.data(), static_cast<int>(m_secret.size())) != 1) m_cacheEntries = 0;
  // With no users m_dummyHash stays empty, and check refuses every request without running bcrypt.
  if (m_users.empty()) return;
  // The dummy hash takes the highest cost among the users, so checking an unknown name costs as
  // much as the costliest user.
  const auto costliest = std::max_element(
      m_users.begin(), m_users.end(),
      [](const auto& a, const auto& b) { return costOf(a.second) < costOf(b.second); });
  m_dummyHash = makeDummyHash(costOf(costliest->second), costliest->second);
}

bool BasicAuth::verify(const std::string& password, const std::string& hash) {
  ++m_hashed;
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as crypt's setting, so the same salt and cost are used again and a
  // right password yields the very same string.
  const char* computed = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  if (computed == nullptr) return false;
  const std::string result = computed;
  return result.size() == hash.size() &&
         CRYPTO_memcmp(result.data(), hash.data(), hash.size()) == 0;
}

BasicAuth::Key BasicAuth::keyOf(const std::string& user, const std::string& password) const {
  // User names never hold a colon, so "user:password" splits only one way and two pairs never
  // share a message.
  const std::string message = user + ":" + password;
  Key key{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), m_secret.data(), static_cast<int>(m_secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(), &length);
  return key;
}

bool BasicAuth::cached(const Key& key) {
  if (m_cacheEntries == 0) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_cache.find(key);
  if (it == m_cache.end()) return false;
  // An expired entry is erased when met, so stale keys leave as they are looked up.
  if (it->second > std::chrono::steady_clock::now()) return true;
  m_cache.erase(it);
  return false;
}

void BasicAuth::remember(const Key& key) {
  if (m_cacheEntries == 0) return;
  const auto until = std::chrono::steady_clock::now() + m_cacheFor;
  std::lock_guard<std::mutex> lock(m_mutex);
  // When full, the entry expiring first goes; every expiry is now plus the same duration, so that
  // is the least recently remembered one. A key already held is only refreshed.
  if (m_cache.size() >= m_cacheEntries && m_cache.find(key) == m_cache.end()) {
    const auto oldest =
        std::min_element(m_cache.begin(), m_cache.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    m_cache.erase(oldest);
  }
  m_cache[key] = until;
}

BasicAuth::Result BasicAuth::check(const std::string* authorization) {
  if (authorization == nullptr) return {Outcome::kMissing, ""};
  std::string user;
  std::string password;
  if (!credentialsOf(*authorization, user, password)) return {Outcome::kMalformed, ""};
  const std::string* hash = &m_dummyHash;
  bool known = false;
  // The loop runs over all users without stopping, so its time does not depend on where the name
  // is; with a duplicate name the last entry's hash is used.
  for (const auto& u : m_users) {
    if (u.first == user) {
      hash = &u.second;
      known = true;
    }
  }
  const Key key = keyOf(user, password);
  // The cache is consulted for a known user only.
  if (known && cached(key)) return {Outcome::kGranted, user};
  const bool match = !hash->empty() && verify(password, *hash);
  // An unknown user is refused even if the password happened to match the dummy hash.
  if (!known || !match) return {Outcome::kRefused, ""};
  remember(key);
  return {Outcome::kGranted, user};
}

}  // namespace rtstat::live
