/*
 * Makes, recognises and checks salted password digests with OpenSSL. make_password_digest draws a
 * salt, derives the digest and writes scheme, iterations, salt and digest into one text; parse is
 * its strict inverse, and the checking functions go through it. password_matches repeats the
 * derivation with the salt and iterations found in the text, so digests made with another
 * iteration count stay valid. match_stored_password also accepts a stored text that is not a
 * digest and tells the caller which kind matched.
 */
#include "config/password_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <vector>

#include "core/errors.h"

namespace vx {
namespace {

constexpr std::string_view kScheme = "pbkdf2_sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kDigestBytes = 32;
// A stored text asking for more work than this is refused (a tampered
// setting must not stall the dialog).
constexpr int kMaxIterations = 10000000;

std::string base64(const unsigned char* data, size_t n) {
  // Each started group of 3 bytes takes 4 characters: 16 salt bytes give 6 groups and 24
  // characters, 32 digest bytes give 44. The closing NUL that EVP_EncodeBlock writes lands on the
  // string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Decodes base64 of exactly `expected` bytes.
std::optional<std::vector<unsigned char>> unbase64(std::string_view s, size_t expected) {
  if (s.empty() || s.size() % 4 != 0 || s.size() != 4 * ((expected + 2) / 3)) return std::nullopt;
  std::vector<unsigned char> out(3 * s.size() / 4);
  const int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so it is subtracted: 24 characters decode to 18
  // bytes, and two '=' leave the 16 of the salt.
  size_t padding = 0;
  if (s.back() == '=') ++padding;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++padding;
  if (static_cast<size_t>(len) - padding != expected) return std::nullopt;
  out.resize(expected);
  return out;
}

bool derive(std::string_view password, const unsigned char* salt, size_t salt_len, int iterations,
            unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(salt_len), iterations, EVP_sha256(),
                           static_cast<int>(kDigestBytes), out) == 1;
}

struct Parsed {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> digest;
};

std::optional<Parsed> parse(std::string_view stored) {
  std::string_view parts[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t end = stored.find('$', start);
    // Exactly three '$' are required: the first three parts must end at one and the fourth must
    // run to the end of the text.
    if ((end == std::string_view::npos) != (i == 3)) return std::nullopt;
    parts[i] = stored.substr(start, end == std::string_view::npos ? end : end - start);
    start = end + 1;
  }
  if (parts[0] != kScheme) return std::nullopt;
  Parsed p;
  auto r = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), p.iterations);
  // from_chars takes no leading space or plus sign and reports overflow in ec; the ptr test
  // refuses trailing characters, as in "600000x".
  if (r.ec != std::errc() || r.ptr != parts[1].data() + parts[1].size() || p.iterations < 1 ||
      p.iterations > kMaxIterations) {
    return std::nullopt;
  }
  auto salt = unbase64(parts[2], kSaltBytes);
  auto digest = unbase64(parts[3], kDigestBytes);
  if (!salt || !digest) return std::nullopt;
  p.salt = std::move(*salt);
  p.digest = std::move(*digest);
  return p;
}

}  // namespace

std::string make_password_digest(std::string_view password, int iterations) {
  // The same bounds as in parse, so a digest made here can be read back.
  if (iterations < 1 || iterations > kMaxIterations) {
    throw ValueError("iterations must be between 1 and " + std::to_string(kMaxIterations));
  }
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    throw RuntimeError("no random bytes available for the password salt");
  }
  unsigned char digest[kDigestBytes];
  if (!derive(password, salt, sizeof salt, iterations, digest)) {
    throw RuntimeError("the password digest could not be computed");
  }
  std::string out = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
                    base64(salt, sizeof salt) + "$" + base64(digest, sizeof digest);
  // OPENSSL_cleanse is not optimised away, as a plain memset just before the return could be.
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

bool password_matches(std::string_view password, std::string_view stored) {
  const std::optional<Parsed> p = parse(stored);
  if (!p) return false;
  unsigned char digest[kDigestBytes];
  if (!derive(password, p->salt.data(), p->salt.size(), p->iterations, digest)) return false;
  const bool same = CRYPTO_memcmp(digest, p->digest.data(), kDigestBytes) == 0;
  OPENSSL_cleanse(digest, sizeof digest);
  return same;
}

bool is_password_digest(std::string_view stored) { return parse(stored).has_value(); }

StoredPasswordMatch match_stored_password(std::string_view entry, std::string_view stored) {
  // A stored digest is compared only by derivation, so an entry that merely repeats the digest
  // text does not match.
  if (is_password_digest(stored)) {
    return password_matches(entry, stored) ? StoredPasswordMatch::digest
                                           : StoredPasswordMatch::no_match;
  }
  // Texts of any length compare in the same time through their hashes.
  unsigned char a[EVP_MAX_MD_SIZE];
  unsigned char b[EVP_MAX_MD_SIZE];
  unsigned int a_len = 0;
  unsigned int b_len = 0;
  if (EVP_Digest(entry.data(), entry.size(), a, &a_len, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(stored.data(), stored.size(), b, &b_len, EVP_sha256(), nullptr) != 1) {
    return StoredPasswordMatch::no_match;
  }
  const bool same = a_len == b_len && CRYPTO_memcmp(a, b, a_len) == 0;
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  return same ? StoredPasswordMatch::clear_text : StoredPasswordMatch::no_match;
}

}  // namespace vx
