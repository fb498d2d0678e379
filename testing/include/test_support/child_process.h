// A program run as a child process for the tests and benchmarks: chosen arguments and environment changes,
// standard input on a pipe, standard output (and standard error, apart or joined with it) collected by a reader
// thread. Every wait is bounded, and signals only ever go to the child's own pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

// Variables to set in the child's environment over the test's own; a std::nullopt value removes the variable.
using Environment = std::map<std::string, std::optional<std::string>>;

// Where the child's standard error goes.
enum class ErrorStream {
  kInherit,     // the test's own standard error
  kSeparate,    // collected apart: Errors()
  kWithOutput,  // joined with standard output: Output()
};

// A descriptor of the test's to be a given descriptor of the child's (its standard output, say).
struct Redirect {
  int from;
  int to;
};

// Starts argv (argv[0] the program's path) with the test's environment changed by `environment`, each redirect
// made in the child, and a non-empty `working_directory` as its own. Returns the child's pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const Environment& environment,
                   const std::vector<Redirect>& redirects, const std::string& working_directory = "") {
  if (argv.empty()) return -1;
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (environment.count(text.substr(0, text.find('='))) == 0) env_text.push_back(text);
  }
  for (const auto& [name, value] : environment) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const Redirect& redirect : redirects) posix_spawn_file_actions_adddup2(&actions, redirect.from, redirect.to);
  if (!working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class ChildProcess {
 public:
  // argv[0] is the program's path. A non-empty `working_directory` is the child's (relative paths in argv then
  // start there).
  explicit ChildProcess(const std::vector<std::string>& argv, const Environment& environment = {},
                        ErrorStream errors = ErrorStream::kInherit, const std::string& working_directory = "") {
    if (argv.empty()) return;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (errors == ErrorStream::kSeparate && ::pipe2(err, O_CLOEXEC) != 0)) {
      for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    std::vector<Redirect> redirects{{in[0], STDIN_FILENO}, {out[1], STDOUT_FILENO}};
    if (errors == ErrorStream::kWithOutput) redirects.push_back({out[1], STDERR_FILENO});
    if (errors == ErrorStream::kSeparate) redirects.push_back({err[1], STDERR_FILENO});
    pid_ = Spawn(argv, environment, redirects, working_directory);
    for (const int fd : {in[0], out[1], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    stdin_ = in[1];
    reader_ = std::thread([this, out_fd = out[0], err_fd = err[0]] { Collect(out_fd, err_fd); });
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    Kill();
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
  }

  // True while the child runs (until Wait, Terminate or Kill has reaped it).
  bool Started() const { return pid_ > 0; }
  // The child's pid while it runs, -1 afterwards.
  pid_t Pid() const { return pid_; }

  // False when the child has ended or closed its input: the pipe's EPIPE, with the SIGPIPE that comes with it taken
  // here, so that the test fails with its own message instead of ending by the signal without a word.
  bool WriteLine(const std::string& line) {
    if (stdin_ < 0) return false;
    const std::string text = line + "\n";
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const ssize_t written = ::write(stdin_, text.data(), text.size());
    if (written < 0 && errno == EPIPE) {
      const timespec none{0, 0};
      static_cast<void>(sigtimedwait(&pipe_signal, nullptr, &none));
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written == static_cast<ssize_t>(text.size());
  }

  // Closes the child's standard input: a child that reads it to its end can then finish by itself.
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next unread line of the output, or false at its end or after the time-out.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t end = std::string::npos;
    changed_.wait_for(lock, timeout, [&] {
      end = output_.find('\n', read_);
      return end != std::string::npos || ended_;
    });
    if (end == std::string::npos) return false;
    *line = output_.substr(read_, end - read_);
    read_ = end + 1;
    return true;
  }

  // Reads lines until one contains `text` (kept in `*line` when given); false at the end of the output or after
  // `limit` (a bound against a hang, not the event waited for).
  bool WaitForLine(const std::string& text, std::string* line = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string next;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadLine(&next, left)) return false;
      if (next.find(text) != std::string::npos) {
        if (line != nullptr) *line = next;
        return true;
      }
    }
  }

  // Exit status (128 + signal for a child ended by a signal), or -1 when it did not end within the time-out (it is
  // then killed). The output is complete once this returns.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (done < 0 && errno == ECHILD) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        Kill();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }

  // SIGTERM, then as Wait.
  int Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return Wait(timeout);
  }

  // SIGKILL: the child ends without any clean-up.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // All standard output so far (with standard error when joined).
  std::string Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  // All standard error so far, when collected apart.
  std::string Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  // Reads both pipes (a negative fd is none) until the child and everything it started have closed them.
  void Collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          (i == 0 ? output_ : errors_).append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
      changed_.notify_all();
    }
    for (const pollfd& fd : fds) {
      if (fd.fd >= 0) ::close(fd.fd);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int exit_status_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;                 // guards output_, errors_, read_, ended_
  std::condition_variable changed_;  // new output or its end
  std::string output_;
  std::string errors_;
  std::size_t read_ = 0;  // start of the first line ReadLine has not returned
  bool ended_ = false;
};

}  // namespace test_support
