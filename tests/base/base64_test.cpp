#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectorsAndEveryByte) {
  // RFC 4648 section 10, then bytes whose bits fill every sextet value, "+" and "/" included.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode_clean(text), bytes) << text;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(base64_decode_clean(base64_encode(all)), all);
}

}  // namespace
}  // namespace halvane
