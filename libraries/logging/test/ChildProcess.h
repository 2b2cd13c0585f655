// Runs a program in a child process and collects what it printed, so that
// tests can check what a fresh process does at start-up and on the console.
#pragma once

#include <fcntl.h>
#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dovu::logging::testing {

struct ChildResult {
  int status = 0; // as from waitpid
  std::string out;
  std::string err;

  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killedBy(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Environment changes: a value sets the entry, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline ChildResult runChild(const std::vector<std::string>& argv, const EnvChanges& env = {}) {
  char outPath[] = "/tmp/dovu_logging_child_out_XXXXXX";
  char errPath[] = "/tmp/dovu_logging_child_err_XXXXXX";
  int outFd = mkstemp(outPath);
  int errFd = mkstemp(errPath);
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& change : env) {
      changed |= change.first == name;
    }
    if (!changed) {
      environment.push_back(entry);
    }
  }
  for (const auto& [name, value] : env) {
    if (value) {
      environment.push_back(name + "=" + *value);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : environment) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ChildResult result;
  waitpid(pid, &result.status, 0);
  close(outFd);
  close(errFd);
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return result;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Whether the whole text matches the POSIX extended regular expression;
// `groups` receives the captured sub-matches (0 is the whole match).
inline bool fullMatch(const std::string& text, const std::string& pattern,
                      std::vector<std::string>* groups = nullptr) {
  regex_t re;
  if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0) {
    return false;
  }
  regmatch_t m[10];
  bool ok = regexec(&re, text.c_str(), 10, m, 0) == 0;
  if (ok && groups != nullptr) {
    groups->clear();
    // Group 1 is the anchoring wrapper; the caller's groups start at 2.
    for (int i = 2; i < 10 && m[i].rm_so >= 0; ++i) {
      groups->push_back(text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
    }
  }
  regfree(&re);
  return ok;
}

} // namespace dovu::logging::testing
