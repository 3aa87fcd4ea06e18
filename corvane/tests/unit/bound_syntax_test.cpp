/*
 * Checks the parsers for byte sizes, times in milliseconds and plain counts against tables of
 * texts and expected results. Each test walks its own table and compares the returned optional
 * with the one in the row, so a refused text must give nullopt, not zero or a clipped number. A
 * failure prints the text in quotes, which keeps empty and space-padded rows recognizable.
 */
#include <gtest/gtest.h>

#include <optional>

#include "bounds/bound_syntax.h"

namespace corvane::bounds {
namespace {

constexpr uint64_t kKi = uint64_t{1} << 10, kMi = uint64_t{1} << 20, kGi = uint64_t{1} << 30;

struct Case {
  const char *text;
  std::optional<uint64_t> value;  // nullopt: refused
};

TEST(BoundSyntax, Sizes) {
  // Suffixes are powers of 1024 in either case. 17179869183G is (2^34 - 1) * 2^30, which still
  // fits; one more G is exactly 2^64 and must be refused, not wrapped round to 0.
  const Case cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"8k", 8 * kKi},
      {"8K", 8 * kKi},
      {"64m", 64 * kMi},
      {"64M", 64 * kMi},
      {"1g", kGi},
      {"4G", 4 * kGi},
      {"18446744073709551615", UINT64_MAX},
      {"17179869183G", 17179869183 * kGi},
      {"0", std::nullopt},
      {"0K", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1 K", std::nullopt},
      {"64MB", std::nullopt},
      {"64Mi", std::nullopt},
      {"12X", std::nullopt},
      {"1.5G", std::nullopt},
      {"18446744073709551616", std::nullopt},      // 2^64
      {"99999999999999999999G", std::nullopt},
      {"17179869184G", std::nullopt},              // 2^64 bytes
  };
  for (const Case &c : cases) EXPECT_EQ(parse_size(c.text), c.value) << '"' << c.text << '"';
}

TEST(BoundSyntax, Times) {
  // A bare number counts seconds, so "30" is 30000. 18446744073709551s gives a value 615 below
  // UINT64_MAX, and one second more overflows. Minutes are "mi" and hours "hr"; "1m" and "1h" are
  // refused.
  const Case cases[] = {
      {"30", 30000},
      {"2s", 2000},
      {"2S", 2000},
      {"250ms", 250},
      {"250MS", 250},
      {"250Ms", 250},
      {"2mi", 120000},
      {"2MI", 120000},
      {"10hr", 36000000},
      {"1HR", 3600000},
      {"18446744073709551s", 18446744073709551000u},
      {"0", std::nullopt},
      {"0ms", std::nullopt},
      {"", std::nullopt},
      {"ms", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"5days", std::nullopt},
      {"1m", std::nullopt},
      {"1h", std::nullopt},
      {"1min", std::nullopt},
      {"1sec", std::nullopt},
      {"2msx", std::nullopt},
      {"1 s", std::nullopt},
      {"18446744073709552s", std::nullopt},        // past 2^64 ms
      {"99999999999999999999", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_time_ms(c.text), c.value) << '"' << c.text << '"';
}

TEST(BoundSyntax, Counts) {
  // Counts take no suffix: "8K" is refused here, though parse_size accepts it.
  const Case cases[] = {
      {"8", 8},
      {"100000", 100000},
      {"0", std::nullopt},
      {"8K", std::nullopt},
      {"", std::nullopt},
      {"-8", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_count(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace corvane::bounds
