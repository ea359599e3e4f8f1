/*
 * Checks the errs module's error values: a sentinel's identity, not its text, survives wrapping
 * through Errorf and Wrap, and only the first error argument of Errorf becomes the cause. It also
 * checks that an errno stays readable after wrapping, that Result holds either a value or an
 * error, and that Quote escapes text as the table expects. Each test builds its own errors; only
 * the two sentinels are shared.
 */
#include "errs/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

const errs::Error errMissing = errs::Error::Sentinel("not found");
// Same text as errMissing on purpose, so Is can be shown to tell sentinels apart by identity
// alone.
const errs::Error errOther = errs::Error::Sentinel("not found");  // same text, other identity

TEST(Error, IdentitySurvivesSeveralWraps) {
  errs::Error e = errs::Errorf("host {}: {}", errs::Quote("web"), errMissing);
  e = errs::Errorf("resolve: {}", e);
  // Wrap takes the new full text, so the message is built from e.Text() by hand; the previous e
  // becomes the Cause checked below.
  e = e.Wrap("connect: " + e.Text());
  EXPECT_EQ(e.Text(), "connect: resolve: host \"web\": not found");
  EXPECT_TRUE(errs::Is(e, errMissing));
  EXPECT_FALSE(errs::Is(e, errOther)) << "identity, not text, decides";
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "resolve: host \"web\": not found");
}

TEST(Error, PlainTextHasNoIdentity) {
  errs::Error e("not found");
  EXPECT_FALSE(errs::Is(e, errMissing));
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_TRUE(errs::Is(e, e));
}

TEST(Error, FirstErrorArgumentIsTheCause) {
  errs::Error a("a"), b("b");
  // With two error arguments only a is linked as the cause: b contributes its text but no
  // identity.
  errs::Error e = errs::Errorf("{} then {}", a, b);
  EXPECT_EQ(e.Text(), "a then b");
  EXPECT_TRUE(errs::Is(e, a));
  EXPECT_FALSE(errs::Is(e, b));
}

TEST(Error, ErrnoSurvivesWrapping) {
  errs::Error e = errs::Error::FromErrno(ENOENT, "open", "/x/vault.yaml");
  EXPECT_EQ(e.Text(), "open /x/vault.yaml: no such file or directory");
  errs::Error w = errs::Errorf("read vault: {}", e);
  EXPECT_TRUE(errs::Is(w, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(errs::Is(w, std::errc::permission_denied));
  EXPECT_EQ(w.SysErrno(), ENOENT);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> errs::Result<int> {
    if (!ok) return errs::Fail(errMissing);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(errs::Is(f(false).error(), errMissing));
}

TEST(Quote, WritesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  // Streaming c.want labels a failing row by its expected form, which stays readable even when the
  // input holds control bytes.
  for (const auto& c : cases) EXPECT_EQ(errs::Quote(c.in), c.want) << c.want;
}

}  // namespace
