/*
 * Checks the stored text form of passwords: making a digest, recognising one, and comparing an
 * entry with it. Most cases start from a freshly made digest and alter either the entry or one
 * part of the text. The last test covers stores that may hold a digest or the password itself,
 * where the result also tells which of the two forms matched.
 */
#include "config/password_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

TEST(PasswordDigest, MatchesOnlyItsPassword) {
  // The second argument is the work factor, kept low for speed; it is written into the text, so
  // matching needs no separate setting.
  const std::string stored = make_password_digest("correct horse", 1000);
  EXPECT_EQ(stored.rfind("pbkdf2_sha256$1000$", 0), 0u) << stored;
  EXPECT_EQ(stored.find("correct"), std::string::npos);
  EXPECT_TRUE(is_password_digest(stored));
  EXPECT_TRUE(password_matches("correct horse", stored));
  EXPECT_FALSE(password_matches("correct horsE", stored));
  EXPECT_FALSE(password_matches("", stored));
  // A fresh salt each time: equal passwords give different texts.
  const std::string again = make_password_digest("correct horse", 1000);
  EXPECT_NE(again, stored);
  EXPECT_TRUE(password_matches("correct horse", again));
}

TEST(PasswordDigest, DefaultWorkFactorAndUnusualPasswords) {
  const std::string stored = make_password_digest("p\xC3\xA4ss\0word");
  // The prefix is built from the constant, so a changed default needs no change here.
  EXPECT_EQ(stored.rfind("pbkdf2_sha256$" + std::to_string(kPasswordDigestIterations) + "$", 0),
            0u);
  EXPECT_TRUE(password_matches("p\xC3\xA4ss\0word", stored));
  // An empty password is a password like others: it gets a digest that a blank does not match.
  const std::string empty = make_password_digest("", 1000);
  EXPECT_TRUE(password_matches("", empty));
  EXPECT_FALSE(password_matches(" ", empty));
}

TEST(PasswordDigest, TextsNotOfTheFormNeverMatch) {
  const std::string good = make_password_digest("pw", 1000);
  // Returns the i-th part between "$" signs, counted from 0. For i = 2 the start moves from 0 to
  // 14 and then 19, just after "pbkdf2_sha256$1000$". The last part has no closing "$", so the
  // length becomes huge and substr stops at the end of the text.
  const auto fields = [&](int i) {
    size_t start = 0;
    for (int k = 0; k < i; ++k) start = good.find('$', start) + 1;
    return good.substr(start, good.find('$', start) - start);
  };
  const std::string salt = fields(2);
  const std::string digest = fields(3);
  // Most entries spoil one part of a valid text, so that part alone explains the refusal. Cutting
  // four characters removes a whole base64 group: what is left still decodes and is wrong by its
  // length. "!" is no base64 character.
  const std::string bad[] = {
      "",
      "pw",  // a password kept in the clear is not accepted as its own digest
      "pbkdf2_sha1$1000$" + salt + "$" + digest,
      "pbkdf2_sha256$0$" + salt + "$" + digest,
      "pbkdf2_sha256$-5$" + salt + "$" + digest,
      "pbkdf2_sha256$99999999999$" + salt + "$" + digest,
      "pbkdf2_sha256$1000x$" + salt + "$" + digest,
      "pbkdf2_sha256$1000$" + salt + "$" + digest + "$",
      "pbkdf2_sha256$1000$" + salt,
      "pbkdf2_sha256$1000$" + salt.substr(4) + "$" + digest,
      "pbkdf2_sha256$1000$" + salt + "$" + digest.substr(0, digest.size() - 4),
      "pbkdf2_sha256$1000$" + salt + "$" + std::string(digest.size(), '!'),
      "pbkdf2_sha256$1001$" + salt + "$" + digest,  // a changed work factor
  };
  for (const auto& s : bad) {
    EXPECT_FALSE(password_matches("pw", s)) << s;
  }
  // Stops before the last entry: a factor of 1001 is well formed and fails at the comparison, not
  // at the form.
  for (size_t i = 0; i + 1 < std::size(bad); ++i)
    EXPECT_FALSE(is_password_digest(bad[i])) << bad[i];
  EXPECT_TRUE(password_matches("pw", good));
  // Zero rounds are refused when a digest is made, as they are when one is read.
  EXPECT_THROW(make_password_digest("pw", 0), std::exception);
}

// A stored configuration password is a digest or, from an older store, the
// password's text: compared as stored, so "1.50" is not "1.5".
TEST(PasswordDigest, StoredPasswordsOfEitherForm) {
  using M = StoredPasswordMatch;
  const std::string digest = make_password_digest("1.50", 1000);
  struct Case {
    std::string entry;
    std::string stored;
    M expected;
  };
  // The two texts with a zero byte are built with an explicit length of 3. They differ after that
  // byte, so a comparison that stopped there would take them for equal.
  const Case cases[] = {
      {"1.50", digest, M::digest},
      {"1.5", digest, M::no_match},
      {digest, digest, M::no_match},  // the digest text itself opens nothing
      {"1.50", "1.50", M::clear_text},
      {"1.5", "1.50", M::no_match},
      {"s3cret", "s3cret", M::clear_text},
      {"S3cret", "s3cret", M::no_match},
      {" s3cret", "s3cret", M::no_match},
      {"s3cret", "s3cret-and-more", M::no_match},
      {std::string("a\0b", 3), std::string("a\0c", 3), M::no_match},
      {"", "s3cret", M::no_match},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_stored_password(c.entry, c.stored), c.expected)
        << c.entry << " against " << c.stored;
  }
}

}  // namespace
}  // namespace vx
