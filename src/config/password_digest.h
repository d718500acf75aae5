#pragma once
// The configuration password is kept as a salted PBKDF2-HMAC-SHA256 digest in
// one text: "pbkdf2_sha256$<iterations>$<salt>$<digest>" (salt and digest in
// base64). The password itself is never stored, printed or logged.
#include <string>
#include <string_view>

namespace vx {

inline constexpr int kPasswordDigestIterations = 600000;

// A new digest of `password` with a fresh random salt. RuntimeError when no
// random bytes or digest can be had.
std::string make_password_digest(std::string_view password,
                                 int iterations = kPasswordDigestIterations);

// Whether `password` gives `stored`; compares in constant time. False for a
// stored text that is not a digest of this form.
bool password_matches(std::string_view password, std::string_view stored);

// Whether `stored` has the digest form (not whether any password matches).
bool is_password_digest(std::string_view stored);

// How an entry compares with a configuration password as a store holds it:
// a digest of the form above, or, from older stores, the password's own
// text. Both compare in constant time.
enum class StoredPasswordMatch {
  no_match,
  digest,      // the entry gives the stored digest
  clear_text,  // the stored text is the entry itself (to be stored again as a digest)
};
StoredPasswordMatch match_stored_password(std::string_view entry, std::string_view stored);

}  // namespace vx
