#pragma once
// Real git repositories in temporary folders for tests, with git's global
// and system settings shut out so that the user's own cannot change what
// git prints or does.
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/git_runner.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {

// Call before running git in a test (idempotent).
inline void isolate_git() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Test", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Test", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
}

// Runs git in `dir` and expects it to succeed; gives its standard output.
inline std::string git_ok(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto output = workspace::run_git(dir, args);
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().diagnostic());
  if (!output) return {};
  EXPECT_EQ(output->status, 0u) << args.front() << ": " << output->stderr_bytes;
  return output->stdout_bytes;
}

// git's output without its trailing line feed (an id, a single name).
inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Makes `dir` a repository with branch "main" and one commit of a README,
// for a folder a test already uses as an agent's working folder.
inline void init_git_repo_at(const std::filesystem::path& dir) {
  isolate_git();
  git_ok(dir, {"init", "-q", "-b", "main"});
  write_text(dir / "README.md", "hello\n");
  git_ok(dir, {"add", "-A"});
  git_ok(dir, {"commit", "-q", "-m", "initial"});
}

// A repository with branch "main", optionally with one commit.
class GitRepo {
 public:
  explicit GitRepo(bool with_commit = true) {
    isolate_git();
    std::filesystem::create_directories(root());
    git({"init", "-q", "-b", "main"});
    if (with_commit) {
      write("README.md", "hello\n");
      commit_all("initial");
    }
  }
  const std::filesystem::path& root() const { return root_; }
  std::string git(std::vector<std::string> args) const { return git_ok(root_, std::move(args)); }
  void write(const std::string& relative, std::string_view text) const { write_text(root_ / relative, text); }
  void commit_all(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

 private:
  TempDir dir_{"orvo-git"};
  std::filesystem::path root_ = std::filesystem::canonical(dir_.path()) / "repo";
};

}  // namespace orvo::test_support
