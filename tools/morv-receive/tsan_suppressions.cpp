#if defined(__SANITIZE_THREAD__)
// libzmq is not built with ThreadSanitizer, so the sanitizer cannot see the hand-offs through its
// lock-free queues between its I/O thread and the receiving thread (a message's bytes). Reports
// with libzmq on a stack are such hand-offs; races in this program's own code are still reported.
// (The service's transport carries the same list; each program that uses libzmq directly, this
// one and the test that feeds it, needs it linked in.)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "race:libzmq.so.5\n";
}
#endif
