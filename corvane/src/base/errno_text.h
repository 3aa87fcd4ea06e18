// The text of an errno value, safe on any thread.
#pragma once

#include <string>

namespace corvane {

// "No such file or directory"
std::string errno_text(int error);
// "No such file or directory (os error 2)"
std::string os_error_text(int error);

}  // namespace corvane
