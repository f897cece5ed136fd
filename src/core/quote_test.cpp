/*
 * Runs each input through all three quote styles side by side, so a change to the shared escaping
 * code that alters one style by accident shows up. The table covers short escapes, control bytes,
 * HTML characters, and valid, invalid and non-printable UTF-8.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

namespace evr {
namespace {

// One input, its three quoted forms.
TEST(Quote, EveryStyleOnTheSameInputs) {
  // The input is a std::string because one case holds a NUL byte, which would end a plain C string
  // early. The encoded surrogate yields three replacements, as its bytes are rejected one at a
  // time.
  struct Case {
    std::string in;
    const char* json;
    const char* log;
    const char* go;
  } cases[] = {
      {"sh", R"("sh")", R"("sh")", R"("sh")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")", R"("a \"b\" \\c")", R"("a \"b\" \\c")"},
      {"l1\nl2\t\r", R"("l1\nl2\t\r")", R"("l1\nl2\t\r")", R"("l1\nl2\t\r")"},
      {"\a\b\f\v", R"("\u0007\u0008\u000c\u000b")", R"("\u0007\u0008\u000c\u000b")", R"("\a\b\f\v")"},
      {std::string("\x01\x7f\0", 3), R"("\u0001)" "\x7f" R"(\u0000")", R"("\u0001)" "\x7f" R"(\u0000")",
       R"("\x01\x7f\x00")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")", R"("<a&b>")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},  // printable UTF-8 kept
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")", "\"bad\xff\xc3\"", R"("bad\xff\xc3")"},  // invalid UTF-8
      {"\xc2\x85", "\"\xc2\x85\"", "\"\xc2\x85\"", R"("\u0085")"},  // a C1 control character
      {"\xe2\x80\xa8", R"("\u2028")", "\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xed\xa0\x80\"", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, with unprintable bytes made readable.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Quoted(c.in, QuoteStyle::kJSON), c.json);
    EXPECT_EQ(QuoteLogJSON(c.in), c.log);
    EXPECT_EQ(QuoteGo(c.in), c.go);
  }
}

}  // namespace
}  // namespace evr
