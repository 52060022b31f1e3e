#pragma once
// The system's text for an errno value, safe to call from any thread (std::strerror may share
// one buffer between threads).

#include <string>

namespace base {

std::string errnoText(int error);

}  // namespace base
