// Lexical path components under the host's (POSIX) path rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct PathComponent {
  ComponentKind kind;
  std::string_view text;  // the component's bytes ("/" for the root)

  bool operator==(const PathComponent &other) const {
    return kind == other.kind && (kind != ComponentKind::Normal || text == other.text);
  }
};

// Repeated separators, a trailing separator and "." after the first position
// give no component.
std::vector<PathComponent> split_path(std::string_view path);

// Appends a component the way a path is joined: the root restarts the path,
// other components get one separator in front unless the path ends in one.
void push_component(std::string &path, const PathComponent &component);

// Text of the last component when it is a normal one.
std::optional<std::string_view> last_normal_component(std::string_view path);

// Lexical normalisation: "." dropped, ".." taken back against a normal
// component (and dropped after the root), one separator between components.
std::string normalize_path(std::string_view path);

using MapDirPair = std::pair<std::string, std::string>;  // guest path, host directory

// The guest path for a host path through the deepest mapping whose host
// directory it lies in (the later one on a tie); nullopt when none applies.
std::optional<std::string> map_host_path(const std::vector<MapDirPair> &mapdirs, std::string_view path);

}  // namespace corvane
