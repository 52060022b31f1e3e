#pragma once
// Batches run to hundreds of megabytes, and on these machines the kernel fills fresh memory a
// 4 KiB page at a time at a cost above the copy itself. glibc can ask for 2 MiB pages for its
// large allocations (also those libzmq makes for each message), but reads that setting only when
// a program starts. So a program calls this first thing in main: it starts itself again with the
// setting made, at most once, unless GLIBC_TUNABLES is already set. If that fails it carries on.
//
// The restart is guarded by a marker of its own (the process id in MORV_HUGE_PAGES_RESTARTED,
// which execv keeps), not by GLIBC_TUNABLES: the C library drops that variable for a privileged
// start (setuid, file capabilities: AT_SECURE), and such a process is never restarted at all.

namespace base {

void restartWithHugePages(char** argv);

}  // namespace base
