#include "base/huge_pages.h"

#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace base {
namespace {

constexpr const char* kMarker = "MORV_HUGE_PAGES_RESTARTED";

// Started again through /proc/self/exe, the process would be called "exe".
void nameAfter(const char* argv0) {
  if (argv0 == nullptr) return;
  const char* slash = std::strrchr(argv0, '/');
  ::prctl(PR_SET_NAME, slash != nullptr ? slash + 1 : argv0);
}

}  // namespace

void restartWithHugePages(char** argv) {
  // A marker left by another process (a parent that restarted itself) names another id.
  const std::string self = std::to_string(::getpid());
  const char* marker = std::getenv(kMarker);
  if (marker != nullptr && self == marker) {
    nameAfter(argv[0]);
    return;
  }
  if (::getauxval(AT_SECURE) != 0) return;
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;  // the caller's own settings win
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
  ::setenv(kMarker, self.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv(kMarker);
}

}  // namespace base
