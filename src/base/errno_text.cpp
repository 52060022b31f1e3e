#include "base/errno_text.h"

#include <string.h>  // the GNU strerror_r

#include <array>

namespace base {

std::string errnoText(int error) {
  std::array<char, 256> buffer{};
  // The GNU form: returns the text, which lies in the buffer or in the C library's own tables.
  return ::strerror_r(error, buffer.data(), buffer.size());
}

}  // namespace base
