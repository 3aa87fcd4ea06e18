// The text forms of a run's bounds, one syntax for corvane-run's options and
// tessaro's directives: sizes (bytes, or a number with K, M or G, powers of
// 1024), times (seconds, or a number with ms, s, mi or hr) and plain counts.
// Units are taken in either letter case. Zero, a sign, spaces, an unknown
// unit and a value beyond 64 bits are refused.
//
// Header only, and free of the library's other units: tessaro, which links
// only the library's C interface, compiles it in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace corvane::bounds {

struct Unit {
  std::string_view name;  // lower case; "" for a bare number
  uint64_t scale;
};

inline bool same_unit(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A number above zero followed by one of `units`.
inline std::optional<uint64_t> parse_scaled(std::string_view text, std::initializer_list<Unit> units) {
  std::size_t digits = 0;
  uint64_t count = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
    if (count > (UINT64_MAX - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  if (digits == 0 || count == 0) return std::nullopt;
  std::string_view suffix = text.substr(digits);
  for (const Unit &unit : units) {
    if (!same_unit(suffix, unit.name)) continue;
    if (count > UINT64_MAX / unit.scale) return std::nullopt;
    return count * unit.scale;
  }
  return std::nullopt;
}

// Bytes.
inline std::optional<uint64_t> parse_size(std::string_view text) {
  return parse_scaled(text, {{"", 1}, {"k", uint64_t{1} << 10}, {"m", uint64_t{1} << 20}, {"g", uint64_t{1} << 30}});
}

// Milliseconds.
inline std::optional<uint64_t> parse_time_ms(std::string_view text) {
  return parse_scaled(text, {{"", 1000}, {"ms", 1}, {"s", 1000}, {"mi", 60 * 1000}, {"hr", 60 * 60 * 1000}});
}

inline std::optional<uint64_t> parse_count(std::string_view text) { return parse_scaled(text, {{"", 1}}); }

enum class Syntax { kTime, kSize, kCount };

inline std::optional<uint64_t> parse(Syntax syntax, std::string_view text) {
  switch (syntax) {
    case Syntax::kTime: return parse_time_ms(text);
    case Syntax::kSize: return parse_size(text);
    case Syntax::kCount: break;
  }
  return parse_count(text);
}

// How a syntax is told: in words, for "--max-memory needs a byte count, ...",
// and as the placeholder of a value in a usage line.
struct SyntaxText {
  const char *in_words;
  const char *placeholder;
};

constexpr SyntaxText syntax_text(Syntax syntax) {
  switch (syntax) {
    case Syntax::kTime: return {"a time: seconds, or a number with ms, s, mi or hr", "TIME"};
    case Syntax::kSize: return {"a byte count, with K, M or G if wanted", "BYTES"};
    case Syntax::kCount: break;
  }
  return {"a count above zero", "COUNT"};
}

}  // namespace corvane::bounds
