// platform/zipkit/testing/run_tool.cpp - posix_spawnp with pipes, polled until both close

#include "platform/zipkit/testing/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

// Starts an outside program with its standard input, output and error on pipes, exchanges data
// with it in one poll loop, then reaps it and hands back the exit status with the text. The early
// returns before the loop leave the result at its defaults, exit code -1 and no output. SIGPIPE's
// handling is process-wide state, changed before the loop and put back after it. Small helpers
// beside this search PATH for a program and read or write whole files.
extern char **environ;

// libzip converts DOS times with mktime, and glibc's mktime re-reads the time zone under
// a lock of its own that ThreadSanitizer cannot see. Test programs that zip on several
// threads link this file, so the report is suppressed here rather than in every CI line.
extern "C" const char *__tsan_default_suppressions() { return "race:tzset_internal\n"; }

namespace platform::zipkit::testing {
namespace {

// Owns both ends of a pipe, with -1 marking an end that is closed or was not made, so the
// destructor closes what is left on whichever path returns. Close-on-exec keeps the original
// descriptors out of the started program, which gets just the duplicates made for it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      fds[0] = fds[1] = -1;
    }
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (fds[end] >= 0) {
      ::close(fds[end]);
      fds[end] = -1;
    }
  }
};

} // namespace

ToolResult runTool(const std::vector<std::string> &argv, const std::string &input,
                   const std::vector<std::string> &environment) {
  ToolResult result;
  if (argv.empty()) {
    return result;
  }
  Pipe in, out;
  if (in.fds[0] < 0 || out.fds[0] < 0) {
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 2);
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char *> env;
  for (const std::string &entry : environment) {
    env.push_back(const_cast<char *>(entry.c_str()));
  }
  for (char **e = environ; *e != nullptr; ++e) {
    // An entry given by the caller hides ours of the same name: with "TZ=UTC" passed in, our own
    // "TZ=..." is left out. The comparison covers the whole name up to '=', so "TZDIR=..." stays.
    std::string_view name(*e, std::string_view(*e).find('='));
    bool replaced = false;
    for (const std::string &entry : environment) {
      replaced = replaced || std::string_view(entry).substr(0, entry.find('=')) == name;
    }
    if (!replaced) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return result;
  }
  // The child has its own copies by now. While we still held the write end of its output, the read
  // below would not see the end of file and the loop would not finish.
  in.closeEnd(0);
  out.closeEnd(1);
  // A tool that exits early must not kill the test with SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::size_t written = 0;
  // With nothing to send, closing at once gives the tool an end of file on its standard input.
  if (input.empty()) {
    in.closeEnd(1);
  }
  char buffer[65536];
  while (out.fds[0] >= 0) {
    pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}};
    // The input end is second in the array so that a count of 1 leaves it out once it is closed.
    int n = ::poll(fds, in.fds[1] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;
    }
    if (in.fds[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t put = ::write(in.fds[1], input.data() + written, input.size() - written);
      if (put > 0) {
        written += static_cast<std::size_t>(put);
      }
      if (put <= 0 || written == input.size()) {
        in.closeEnd(1);
      }
    }
    // A hang-up can arrive while bytes are still in the pipe, so reading goes on until it returns
    // 0.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      ssize_t got = ::read(out.fds[0], buffer, sizeof buffer);
      if (got > 0) {
        result.output.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        out.closeEnd(0);
      }
    }
  }
  in.closeEnd(1);
  ::sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool haveTool(const std::string &name) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) {
    return false;
  }
  std::string folders = path;
  std::size_t start = 0;
  // The last folder has no colon after it: end becomes the size and start one more, which ends the
  // loop. An empty element is skipped and does not stand for the current folder.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) {
      end = folders.size();
    }
    std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string pythonProgram() {
  if (::access("/usr/bin/python3", X_OK) == 0) {
    return "/usr/bin/python3";
  }
  return haveTool("python3") ? "python3" : "";
}

std::string readFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileBytes(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

} // namespace platform::zipkit::testing
