#pragma once
// morv-receive's version, as its files record it; fixed when the program is built.

#include <string_view>

namespace receive {

extern const std::string_view programVersion;

}  // namespace receive
