#pragma once

// Small helpers the core's end-to-end tests share: commands as wire text,
// records read back from replies, SQL run straight on the task database,
// and waiting for a process to be gone.

#include <signal.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "protocol/command.hpp"
#include "tests/e2e/support/daemon_process.hpp"

namespace orvo::e2e {

inline std::string command_text(protocol::Command command) {
  auto text = json::to_string(command);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

template <class T>
T read_as(const json::Value* value) {
  EXPECT_NE(value, nullptr);
  if (value == nullptr) return T{};
  auto read = json::read_value<T>(*value);
  EXPECT_TRUE(read) << read.error().message();
  return read ? std::move(*read) : T{};
}

inline void run_sql(const std::filesystem::path& database, const char* statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statements, nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline bool wait_gone(pid_t pid, Clock::time_point deadline = Clock::now() + kWait) {
  while (!process_gone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orvo::e2e
