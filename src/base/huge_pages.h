#pragma once
// Batches run to hundreds of megabytes, and on these machines the kernel fills fresh memory a
// 4 KiB page at a time at a cost above the copy itself. glibc can ask for 2 MiB pages for its
// large allocations (also those libzmq makes for each message), but reads that setting only when
// a program starts. So a program calls this first thing in main: it starts itself again with the
// setting made, once, unless GLIBC_TUNABLES is already set. If that fails it carries on.

namespace base {

void restartWithHugePages(char** argv);

}  // namespace base
