#include "sysx/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sysx::Base64;

TEST(Base64, KnownTexts) {
  struct Case {
    std::string bin, padded, unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(sysx::ToBase64(c.bin), c.padded);
    EXPECT_EQ(sysx::ToBase64(c.bin, Base64::unpadded), c.unpadded);
    EXPECT_EQ(sysx::FromBase64(c.padded), c.bin);
    EXPECT_EQ(sysx::FromBase64(c.unpadded, Base64::unpadded), c.bin);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  for (size_t len = 0; len < 300; ++len) {
    std::vector<uint8_t> bin(len);
    for (size_t i = 0; i < len; ++i) bin[i] = static_cast<uint8_t>(i * 37 + len);
    for (Base64 form : {Base64::padded, Base64::unpadded}) {
      const std::string text = sysx::ToBase64(bin, form);
      ASSERT_EQ(text.find('\0'), std::string::npos);
      EXPECT_EQ(sysx::FromBase64Bytes(text, form), bin) << len;
      EXPECT_EQ(sysx::FromBase64(text, form), std::string(bin.begin(), bin.end())) << len;
    }
  }
}

// Only the one spelling of the bytes is accepted.
TEST(Base64, StrictDecodeRefuses) {
  struct Case {
    const char* text;
    Base64 form;
  };
  const Case cases[] = {
      {"Zg", Base64::padded},          // padding missing
      {"Zg=", Base64::padded},         // padding short
      {"Zm9v=", Base64::padded},       // padding where none belongs
      {"Zg==", Base64::unpadded},      // padding in the unpadded form
      {"Zh==", Base64::padded},        // unused bits not zero
      {"Zh", Base64::unpadded},        // likewise
      {"Z", Base64::padded},           // a lone character
      {"Z", Base64::unpadded},
      {"Zm9v\n", Base64::padded},      // white space
      {" Zm9v", Base64::padded},
      {"Zm 9v", Base64::unpadded},
      {"Zm-_", Base64::padded},        // the URL alphabet
      {"Zm9v\xff", Base64::padded},    // not Base64 at all
      {"Zg==Zg==", Base64::padded},    // text after the padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(sysx::FromBase64(c.text, c.form).has_value());
    EXPECT_FALSE(sysx::FromBase64Bytes(c.text, c.form).has_value());
  }
}

}  // namespace
