/*
 * Takes slash-separated paths apart and joins them again purely as text, without asking the file
 * system. Component texts are views into the given path, which must outlive them.
 */
#include "path_rules.h"

namespace corvane {

std::vector<PathComponent> split_path(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t i = 0;
  const std::size_t n = path.size();
  if (n > 0 && path[0] == '/') {
    out.push_back({ComponentKind::Root, path.substr(0, 1)});
    i = 1;
  } else if (n > 0 && path[0] == '.' && (n == 1 || path[1] == '/')) {
    // A dot is kept only at the start: "./a" gives the dot and "a", while "a/./b" gives "a" and
    // "b".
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
    i = end + 1;
  }
  return out;
}

void push_component(std::string &path, const PathComponent &component) {
  if (component.kind == ComponentKind::Root) {
    path = "/";
    return;
  }
  // "/" plus "a" gives "/a", and "/a" plus "b" gives "/a/b".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(component.text);
}

// "/srv/app.wasm/" gives "app.wasm"; "a/.." gives nothing.
std::optional<std::string_view> last_normal_component(std::string_view path) {
  auto components = split_path(path);
  if (components.empty() || components.back().kind != ComponentKind::Normal) return std::nullopt;
  return components.back().text;
}

}  // namespace corvane
