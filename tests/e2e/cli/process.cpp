/*
 * Runs a program to its end with nothing on standard input and returns both output streams and the
 * exit status. runProgram spawns it on two pipes, closes its own write ends, drains the pipes and
 * only then reaps the process. The order matters: drain sees the end only when no write end is
 * open, and waiting before draining could block for good on a full pipe.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

extern char** environ;

namespace e2e {
namespace {

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
base::Error failure(const std::string& what, int error) { return base::Error(what + ": " + std::strerror(error)); }

// The read and write end of a pipe, closed when dropped.
struct Pipe {
  // -1 marks an end that is closed or was never opened; the destructor skips it.
  std::array<int, 2> fd{-1, -1};
  int error = 0;
  Pipe() {
    // Close-on-exec keeps these descriptors out of the program, which gets only the copies made on
    // 1 and 2.
    if (pipe2(fd.data(), O_CLOEXEC) != 0) error = errno;
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  // A copy would close the same descriptors a second time.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // End 0 reads, end 1 writes. Resetting to -1 prevents a second close, which could hit an
  // unrelated file that has since got the same number.
  void closeEnd(int end) {
    close(fd[static_cast<std::size_t>(end)]);
    fd[static_cast<std::size_t>(end)] = -1;
  }
};

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" makes the whole name count: an override of TZ leaves TZDIR alone.
    for (const auto& [name, value] : overrides) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into texts, which must stay alive and unchanged while they are used. The null
// at the end is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until the program has closed both, so that neither can fill up and stall it.
base::Status drain(int outFd, int errFd, Finished& finished) {
  std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&finished.out, &finished.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("poll", errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, a hang-up too, since data may still be waiting in the pipe
      // before its end is reached.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer;
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative entries, so the other pipe can go on alone. The descriptor itself is
        // still closed by its Pipe.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return {};
}

// Owns a file-actions object of posix_spawn.
struct FileActions {
  posix_spawn_file_actions_t actions;
  // Declared after actions because members are initialized in that order and this call fills it.
  int error = posix_spawn_file_actions_init(&actions);
  ~FileActions() {
    if (error == 0) posix_spawn_file_actions_destroy(&actions);
  }
  FileActions() = default;
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

base::Result<Finished> runProgram(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<std::pair<std::string, std::string>>& environment) {
  Pipe out;
  Pipe err;
  if (out.error != 0 || err.error != 0) return std::unexpected(failure("pipe2", out.error != 0 ? out.error : err.error));
  FileActions file;
  if (file.error != 0) return std::unexpected(failure("posix_spawn_file_actions_init", file.error));
  if (const int e = posix_spawn_file_actions_addopen(&file.actions, 0, "/dev/null", O_RDONLY, 0); e != 0) {
    return std::unexpected(failure("posix_spawn_file_actions_addopen", e));
  }
  for (const auto& [from, to] : {std::pair{out.fd[1], 1}, std::pair{err.fd[1], 2}}) {
    if (const int e = posix_spawn_file_actions_adddup2(&file.actions, from, to); e != 0) {
      return std::unexpected(failure("posix_spawn_file_actions_adddup2", e));
    }
  }

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto env = environmentWith(environment);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &file.actions, nullptr, argvPointers.data(), envPointers.data());
  if (spawned != 0) return std::unexpected(failure(path, spawned));

  // As long as this process held a write end, the pipe would never report its end and drain would
  // not return.
  out.closeEnd(1);
  err.closeEnd(1);
  Finished finished;
  const auto drained = drain(out.fd[0], err.fd[0], finished);

  // Reaped even when reading failed, so that no zombie outlives the test.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(failure("waitpid", errno));
  }
  if (!drained) return std::unexpected(drained.error());
  // An exit status is 0 to 255, so a negative value can only mean a signal: one ended by signal 9
  // gives -9.
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return finished;
}

}  // namespace e2e
