// Text conversions and the renderings used in messages.
#include "c_api/ffi_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "stderr_capture.h"

namespace corvane {
namespace {

struct Rendering {
  // A std::string, not a char pointer, so that the row with a NUL inside keeps all its 5 bytes.
  std::string input;
  std::string quoted;
  std::string escaped;
};

TEST(Renderings, QuotedAndEscapedForms) {
  // The quoted form works on characters and the escaped form on bytes: "caf\xc3\xa9" keeps its é
  // in the first and shows \xc3\xa9 in the second. Only the second escapes a single quote.
  const Rendering cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"it's", "\"it's\"", "\"it\\'s\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\"", "\"say \\\"hi\\\"\\n\""},
      {"tab\there\r", "\"tab\\there\\r\"", "\"tab\\there\\r\""},
      {"back\\slash", "\"back\\\\slash\"", "\"back\\\\slash\""},
      {std::string("nul\0x", 5), "\"nul\\0x\"", "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\"", "\"\\x1b[0m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\\xc3\\xa9\""},
      {"e\xcc\x81", "\"e\\u{301}\"", "\"e\\xcc\\x81\""},      // combining acute accent
      {"\xe2\x80\xa8", "\"\\u{2028}\"", "\"\\xe2\\x80\\xa8\""},  // line separator
  };
  for (const auto &c : cases) {
    EXPECT_EQ(render_quoted(c.input), c.quoted) << c.input;
    EXPECT_EQ(render_escaped_bytes(c.input), c.escaped) << c.input;
  }
}

TEST(Utf8, DecodingErrorsAreDescribed) {
  // The index counts the valid bytes before the fault: 1 for "a\xff". A sequence is incomplete
  // when the text ends inside it, and invalid when a byte that is there can't belong to it, as
  // 0x28 after 0xe2.
  struct Case {
    std::string bytes;
    std::string line;  // empty: valid, nothing written
  } cases[] = {
      {"ascii", ""},
      {"\xc3\xa9", ""},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
  };
  for (const auto &c : cases) {
    std::string_view text;
    std::string err = stderr_of([&] { text = const_char_to_text(c.bytes.c_str()); });
    if (c.line.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(text, c.bytes);
    } else {
      // The input appears in its escaped form, so the message itself stays plain ASCII even for
      // broken bytes.
      EXPECT_EQ(err, "ERROR: Can't parse '" + render_escaped_bytes(c.bytes) + "' due to UTF-8 encoding error! " +
                         c.line + "\n");
      EXPECT_EQ(text, "");
    }
  }
}

TEST(TextToConstChar, TextWithNulBecomesEmpty) {
  const char *out = nullptr;
  // The explicit length 4 carries the NUL and the "c" into the view; built from the bare literal,
  // it would end after "ab".
  std::string err = stderr_of([&] { out = text_to_const_char(std::string_view("ab\0c", 4)); });
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(err,
            "ERROR: Can't convert text into a C string: it contains a NUL character at position 2 in "
            "\"ab\\x00c\"\n");
  // Even the empty result is a heap string that the caller frees; the cast is needed because free
  // takes a non-const pointer.
  std::free(const_cast<char *>(out));
}

TEST(TextToConstChar, CopiesTheText) {
  const char *out = text_to_const_char("hello");
  EXPECT_STREQ(out, "hello");
  std::free(const_cast<char *>(out));
}

}  // namespace
}  // namespace corvane
