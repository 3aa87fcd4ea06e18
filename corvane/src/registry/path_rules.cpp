/*
 * Works on paths purely as text, without touching the file system. split_path cuts a path into
 * typed components, normalize_path folds them on a stack, and push_component joins them again,
 * which lets map_host_path compare whole components instead of characters. The components are
 * views into the string that was split, so that string must outlive them.
 */
#include "registry/path_rules.h"

namespace corvane {

std::vector<PathComponent> split_path(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t i = 0;
  const std::size_t n = path.size();
  if (n > 0 && path[0] == '/') {
    out.push_back({ComponentKind::Root, path.substr(0, 1)});
    i = 1;
  } else if (n > 0 && path[0] == '.' && (n == 1 || path[1] == '/')) {
    out.push_back({ComponentKind::CurDir, path.substr(0, 1)});
    i = 1;
  }
  while (i < n) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view part = path.substr(i, end - i);
    if (part == "..")
      out.push_back({ComponentKind::ParentDir, part});
    else if (!part.empty() && part != ".")
      out.push_back({ComponentKind::Normal, part});
    // Steps over the separator; when none was left, `i` becomes n + 1 and the loop ends.
    i = end + 1;
  }
  return out;
}

void push_component(std::string &path, const PathComponent &component) {
  if (component.kind == ComponentKind::Root) {
    path.assign(1, '/');
    return;
  }
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(component.text);
}

std::optional<std::string_view> last_normal_component(std::string_view path) {
  auto components = split_path(path);
  if (components.empty() || components.back().kind != ComponentKind::Normal) return std::nullopt;
  return components.back().text;
}

std::string normalize_path(std::string_view path) {
  std::vector<PathComponent> stack;
  for (const PathComponent &c : split_path(path)) {
    switch (c.kind) {
      case ComponentKind::CurDir:
        break;
      // Only a normal component can be taken back: "a/../b" gives "b", "/../a" gives "/a", and
      // "../../a" keeps both "..".
      case ComponentKind::ParentDir:
        if (!stack.empty() && stack.back().kind == ComponentKind::Normal)
          stack.pop_back();
        else if (!stack.empty() && stack.back().kind == ComponentKind::Root)
          ;  // nothing goes above the root
        else
          stack.push_back(c);
        break;
      default:
        stack.push_back(c);
    }
  }
  // Everything cancelled out, as in "a/..".
  if (stack.empty()) return ".";
  std::string out;
  for (const PathComponent &c : stack) push_component(out, c);
  return out;
}

std::optional<std::string> map_host_path(const std::vector<MapDirPair> &mapdirs, std::string_view path) {
  const std::string normalized = normalize_path(path);
  const std::vector<PathComponent> p = split_path(normalized);
  const MapDirPair *best = nullptr;
  std::size_t best_len = 0;
  for (const MapDirPair &entry : mapdirs) {
    // The host directory is split but not normalised.
    std::vector<PathComponent> host = split_path(entry.second);
    // A longer host directory can't be a prefix, and skipping it keeps `p[i]` in range below.
    if (host.size() > p.size()) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < host.size() && prefix; ++i) prefix = host[i] == p[i];
    if (prefix && (best == nullptr || host.size() >= best_len)) {
      best = &entry;
      best_len = host.size();
    }
  }
  if (best == nullptr) return std::nullopt;

  std::string rest;
  for (std::size_t i = best_len; i < p.size(); ++i) push_component(rest, p[i]);
  // With "/srv/app" mapped to "/data", "/srv/app/x/../y" leaves "y" and gives "/data/y". For
  // "/srv/app" itself the rest is empty, and normalising drops the trailing separator of "/data/".
  return normalize_path(best->first + "/" + rest);
}

}  // namespace corvane
