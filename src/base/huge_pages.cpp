#include "base/huge_pages.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace base {

void restartWithHugePages(char** argv) {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) {
    // Started again through /proc/self/exe, the process would be called "exe".
    if (argv[0] != nullptr) {
      const char* slash = std::strrchr(argv[0], '/');
      ::prctl(PR_SET_NAME, slash != nullptr ? slash + 1 : argv[0]);
    }
    return;
  }
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
  ::execv("/proc/self/exe", argv);
  ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace base
