// The GNU build ID of the binary that holds this library's code: it changes
// with any change to the code, the engine's included.
#pragma once

#include <string>

namespace corvane {

// The ID's bytes as hex digits; empty when the binary has none.
const std::string &own_build_id();

}  // namespace corvane
