// Starts a program of the build as a child process with its output in files, and ends it by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace can_test {

class ChildProcess {
 public:
  // Runs `program` with `args`, the test's environment plus `extra_env` ("NAME=value"), standard output and error
  // in files under `directory`.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& directory,
               const std::vector<std::string>& extra_env = {})
      : out_path_(directory + "/" + Name(program) + "." + std::to_string(counter_++) + ".out"),
        err_path_(out_path_.substr(0, out_path_.size() - 4) + ".err") {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Terminate(); }

  bool Started() const { return pid_ > 0; }

  // The exit status once the child has ended within `limit`; nullopt while it still runs, or when a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    static_cast<void>(Reap(limit));
    return exit_status_;
  }

  // SIGTERM, then SIGKILL if it has not ended within 5 s. Only ever signals the child's own pid.
  void Terminate() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (Reap(std::chrono::seconds(5))) return;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::string Output() const { return Read(out_path_); }
  std::string Errors() const { return Read(err_path_); }

 private:
  // True once the child has ended (reaped, pid_ cleared) within `limit`.
  bool Reap(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        if (done == pid_ && WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static std::string Name(const std::string& program) { return program.substr(program.find_last_of('/') + 1); }
  static std::string Read(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  static inline int counter_ = 0;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace can_test
