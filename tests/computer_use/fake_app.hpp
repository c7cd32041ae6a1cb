/*
 * Builds a complete application layout on disk for the Computer Use tests to launch from, install
 * from and damage at will. The constructor writes the files and fills vars, and env() turns vars
 * into the lookup that replaces the process environment. The path functions say where the shipped
 * and installed bundles belong, while answer() and runs() exchange files with the fake helper
 * through the control folder. The whole tree lies under the folder of the TempDir member.
 */
#pragma once

// A fake application layout in a temporary folder: app/bin/orvo-app (named
// by ORVO_APP_EXECUTABLE), its three Resources, and the helper bundle
// app/Helpers/"orvo-app Computer Use.app" whose executable is the fake
// helper (tests/fakes/fake_computer_use_helper), steered through the
// control folder. The environment the code under test reads is a map.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::computer_use {
namespace fs = std::filesystem;
}

namespace orvo::computer_use::test_app {

class FakeApp {
 public:
  FakeApp() {
    const fs::path root = tmp_.path();
    app = root / "app";
    executable = app / "bin" / "orvo-app";
    resources = app / "Resources";
    shipped = app / "Helpers" / "orvo-app Computer Use.app";
    control = root / "control";
    config = root / "config";
    runtime_dir = root / "run";
    temp = root / "tmp";
    test_support::write_text(executable, "");
    test_support::write_text(resources / "skills" / "orvo-computer-use" / "SKILL.md", "# Computer Use\n");
    test_support::write_text(resources / "computer-use" / "pi-extension.ts", "export {}\n");
    test_support::write_text(resources / "orvo_js_repl", "#!/bin/sh\n");
    test_support::write_text(shipped / "Contents" / "Resources" / ".orvo-helper-fingerprint", "build 1");
    // An absolute path, so it still names the same control folder after the bundle has been copied
    // elsewhere.
    test_support::write_text(shipped / "Contents" / "Resources" / "control", control.string());
    // copy_file does not create missing parent folders.
    fs::create_directories(shipped / "Contents" / "MacOS");
    fs::copy_file(fs::path(ORVO_FAKES_DIR) / "fake_computer_use_helper", shipped_helper());
    fs::permissions(shipped_helper(), fs::perms(0755));
    fs::create_symlink("../Resources/control", shipped / "Contents" / "control-link");
    fs::create_directories(control);
    fs::create_directories(config);
    fs::create_directories(temp);
    fs::create_directories(runtime_dir);
    // The XDG convention wants the runtime directory open to its owner only.
    fs::permissions(runtime_dir, fs::perms(0700));
    vars = {{"ORVO_APP_EXECUTABLE", executable.string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"XDG_RUNTIME_DIR", runtime_dir.string()},
            {"TMPDIR", temp.string()},
            {"HOME", (root / "home").string()}};
  }

  platform::EnvLookup env() const {
    // The lookup holds its own copy of vars. A test that changes vars afterwards has to call env()
    // again for the change to be seen.
    return [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(std::string(name));
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  }

  fs::path shipped_helper() const { return shipped / "Contents" / "MacOS" / "orvo-app Computer Use"; }
  // Lies under config because vars sets XDG_CONFIG_HOME to that folder.
  fs::path install_root() const { return config / "Tindlewharf" / "Computer Use"; }
  fs::path installed() const { return install_root() / "orvo-app Computer Use.app"; }
  fs::path installed_helper() const { return installed() / "Contents" / "MacOS" / "orvo-app Computer Use"; }
  fs::path skill_file() const { return resources / "skills" / "orvo-computer-use" / "SKILL.md"; }

  // The helper's next answers: the fake's answer file (JSON).
  void answer(std::string_view json) const { test_support::write_text(control / "answer", json); }
  // One line per helper run: {"args":[...],"stdin":"..."}.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream in(test_support::read_text(control / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path app, executable, resources, shipped, control, config, runtime_dir, temp;
  std::map<std::string, std::string> vars;

 private:
  // Although declared last, it is built before the constructor body runs, and the body is where
  // the paths are assigned. Moving those assignments into member initializers would read it before
  // it exists.
  test_support::TempDir tmp_{"orvo-computer-use-test"};
};

// The names in `dir`, sorted; empty when it cannot be listed.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload a folder that cannot be opened gives the end iterator, so the
  // loop body does not run and nothing is thrown.
  for (const auto& entry : fs::directory_iterator(dir, error)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, and the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvo::computer_use::test_app
