#pragma once

// Which arguments start an executable's app-server: releases differ in
// whether they take "--stdio". Each executable is asked once per daemon run
// through its app-server help; the answer is kept for the rest of the run.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvo::providers::codex {

// "app-server", then "--stdio" when the executable's app-server help
// mentions it. Never fails: a probe that cannot run, or that outlasts
// `bound` (its process group is then killed), answers no, and that answer
// is kept like any other. Paths are the same key when they name the same
// components ("/x//codex" is "/x/codex"). Callers for one path wait for its
// single probe; callers for other paths do not.
std::vector<std::string> codex_app_server_args(const std::filesystem::path& executable,
                                               std::chrono::milliseconds bound = std::chrono::seconds(10));

// Tests only: how many probes have been started in this process.
int codex_probe_count();

}  // namespace orvo::providers::codex
