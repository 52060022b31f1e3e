#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "testkit/eventually.h"

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of other children, whose copies of a write end would
    // hold back the end of file. The copies made by dup2 for the child itself lack the flag and
    // stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The test's environment, overridden by the entries given.
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The '=' stays part of the name, so an override of PATH replaces "PATH=..." but not
    // "PATHEXT=...".
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& o : env) overridden = overridden || o.starts_with(name);
    if (!overridden) merged.push_back(entry);
  }
  merged.insert(merged.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken only now that `merged` is complete, since growing it could move the
  // strings.
  for (auto& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // argv[0] is used as a path, without a search through PATH. The error comes as the return value,
  // not in errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// An end by signal maps as in a shell: SIGTERM, 15, gives 143.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

void drain(int fd, std::mutex& mutex, std::string& into) {
  char buf[65536];
  for (;;) {
    // The read blocks without the lock, so out() and err() stay usable while the child is silent.
    // It returns 0 once every write end is closed.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex);
    into.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

std::string binary(const std::string& name) {
  const char* dir = std::getenv("MORV_BUILD_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/bin/" + name;
}

std::string libraryDir() {
  const char* dir = std::getenv("MORV_BUILD_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/lib";
}

Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Process p(argv, env);
  Finished f;
  auto status = p.awaitExit(60s);
  // After 60 s without an exit the status is -1, and the destructor of `p` kills the process on
  // return.
  f.status = status.value_or(-1);
  f.out = p.out();
  f.err = p.err();
  return f;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Pipe out;
  Pipe err;
  // The parent closes its own write ends right after this, or the readers would never see the end
  // of file.
  pid_ = spawn(argv, env, out.write, err.write);
  ::close(out.write);
  ::close(err.write);
  // drain() takes over the read end and closes it when done.
  outReader_ = std::jthread([this, fd = out.read] { drain(fd, mutex_, out_); });
  errReader_ = std::jthread([this, fd = err.read] { drain(fd, mutex_, err_); });
}

Process::~Process() {
  // A known status means that the process was already reaped and its PID may belong to another
  // one, so no signal may go out. Otherwise awaitExit() reaps the killed child and joins the
  // readers.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    awaitExit(10s);
  }
}

std::string Process::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Process::await(std::string Process::* stream, const std::string& text, std::chrono::milliseconds timeout) {
  return testkit::eventually(
      [&] {
        std::lock_guard lock(mutex_);
        return (this->*stream).find(text) != std::string::npos;
      },
      timeout, 5ms);
}

bool Process::awaitErr(const std::string& text, std::chrono::milliseconds timeout) {
  return await(&Process::err_, text, timeout);
}

bool Process::awaitOut(const std::string& text, std::chrono::milliseconds timeout) {
  return await(&Process::out_, text, timeout);
}

std::optional<int> Process::awaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  int raw = 0;
  if (!testkit::eventually([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, timeout, 5ms)) return std::nullopt;
  status_ = statusOf(raw);
  // The readers end when the pipes close.
  outReader_.join();
  errReader_.join();
  return status_;
}

void Process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname reads back. The socket is closed
  // before the return, so the number is not reserved.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::int64_t statusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

}  // namespace e2e
