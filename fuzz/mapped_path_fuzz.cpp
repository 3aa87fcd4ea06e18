// The mapped-path rule of WasmMapDir: a host path is translated through the
// deepest mapping that holds it. Properties checked on every input:
// - normalize_path gives a normal form (no ".", no empty component, ".."
//   only in front of a relative path) and is idempotent;
// - a mapped result is normalised;
// - a host path inside a mapping's (clean) host directory is mapped, and by
//   the deepest such mapping, the later one on a tie;
// - the result maps back: the chosen guest path's own normal form is a
//   prefix of it, and the host directory plus the rest is the host path.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "registry/path_rules.h"

using corvane::MapDirPair;
using corvane::map_host_path;
using corvane::normalize_path;

namespace {

[[noreturn]] void finding(const std::string &what, const std::vector<MapDirPair> &maps, const std::string &path) {
  std::fprintf(stderr, "FINDING: %s\npath: \"%s\"\n", what.c_str(), path.c_str());
  for (const auto &[guest, host] : maps) std::fprintf(stderr, "map: \"%s\" -> \"%s\"\n", guest.c_str(), host.c_str());
  std::abort();
}

std::vector<std::string> split_on_slash(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// The normal form, read from the text itself.
bool is_normal(const std::string &p) {
  if (p.empty()) return false;
  if (p == "." || p == "/") return true;
  if (p.back() == '/') return false;
  bool absolute = p.front() == '/';
  std::vector<std::string> parts = split_on_slash(absolute ? p.substr(1) : p);
  bool climbing = !absolute;  // ".." may only open a relative path
  for (const std::string &c : parts) {
    if (c.empty() || c == ".") return false;
    if (c == "..") {
      if (!climbing) return false;
    } else {
      climbing = false;
    }
  }
  return true;
}

// Host directories the text rules can be checked against: already in normal
// form and free of "..", so that "inside" is a plain prefix test.
bool clean(const std::string &dir) {
  if (!is_normal(dir) || dir == ".") return false;
  for (const std::string &c : split_on_slash(dir))
    if (c == "..") return false;
  return true;
}

size_t depth(const std::string &dir) {  // the root counts as a component
  if (dir == "/") return 1;
  size_t n = (dir.front() == '/') + 1;
  for (char ch : dir.substr(1)) n += ch == '/';
  return n;
}

bool inside(const std::string &path, const std::string &dir) {
  if (dir == "/") return path.front() == '/';
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// The part of `path` after `dir` ("" for `dir` itself); `path` is inside it.
std::string after(const std::string &path, const std::string &dir) {
  if (path == dir || dir == ".") return path == dir ? "" : path;
  return path.substr(dir == "/" ? 1 : dir.size() + 1);
}

// Paths from a few names, dots and slashes, so that mappings often apply;
// sometimes bytes as they come.
std::string make_path(FuzzedDataProvider &in) {
  static const char *const kParts[] = {"var", "www", "app", "x", "a", "b", "..", ".", "", "application"};
  if (in.ConsumeIntegralInRange<int>(0, 9) == 0) return in.ConsumeRandomLengthString(32);
  std::string path;
  if (in.ConsumeBool()) path = "/";
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) path += in.ConsumeIntegralInRange<int>(0, 7) == 0 ? "//" : "/";
    path += kParts[in.ConsumeIntegralInRange<size_t>(0, sizeof kParts / sizeof kParts[0] - 1)];
  }
  if (in.ConsumeIntegralInRange<int>(0, 5) == 0) path += "/";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<MapDirPair> maps;
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < count; ++i) {
    std::string guest = make_path(in);
    maps.emplace_back(guest, make_path(in));
  }
  const std::string path = make_path(in);

  const std::string norm = normalize_path(path);
  if (!is_normal(norm)) finding("normalize_path gave \"" + norm + "\"", maps, path);
  if (normalize_path(norm) != norm) finding("normalize_path is not idempotent on \"" + norm + "\"", maps, path);

  const std::optional<std::string> mapped = map_host_path(maps, path);
  if (mapped && !is_normal(*mapped)) finding("mapped to \"" + *mapped + "\", not normalised", maps, path);

  // The deepest clean mapping that holds the path, the later one on a tie.
  // Mappings that are not clean may still win, so the checks that follow
  // only bind when every mapping is clean.
  const MapDirPair *best = nullptr;
  bool all_clean = true;
  for (const MapDirPair &m : maps) {
    if (!clean(m.second)) {
      all_clean = false;
      continue;
    }
    if (inside(norm, m.second) && (best == nullptr || depth(m.second) >= depth(best->second))) best = &m;
  }
  if (best != nullptr && !mapped) finding("not mapped although \"" + best->second + "\" holds it", maps, path);
  if (!all_clean) return 0;
  if (best == nullptr) {
    if (mapped) finding("mapped to \"" + *mapped + "\" although no mapping holds it", maps, path);
    return 0;
  }
  const std::string rest = after(norm, best->second);
  // The guest path as it is joined: "" + "/" is the root.
  const std::string guest = normalize_path(best->first + "/");
  if (guest.find("..") != std::string::npos) return 0;  // climbing guest paths fold into the rest
  const std::string expected = guest == "." ? (rest.empty() ? "." : rest)
                                            : (rest.empty() ? guest : guest == "/" ? "/" + rest : guest + "/" + rest);
  if (*mapped != expected)
    finding("mapped to \"" + *mapped + "\", not through \"" + best->first + "\" -> \"" + best->second + "\"", maps,
            path);
  // Back: the host directory and what follows the guest path.
  const std::string back = normalize_path(best->second + "/" + after(*mapped, guest));
  if (back != norm) finding("\"" + *mapped + "\" maps back to \"" + back + "\", not \"" + norm + "\"", maps, path);
  return 0;
}
