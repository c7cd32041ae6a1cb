/*
 * Keeps the database, configuration and state paths of a test under one TempDir. A test can
 * prepare rows with sql() and then take a store(), whose paths are derived through env() and so do
 * not depend on the real environment.
 */
#pragma once

// A temporary home folder holding the daemon's data and configuration
// folders, and a store rooted in it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/task_database.hpp"
#include "store/task_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {

// The paths are built from dir and from each other, so the declaration order has to stay.
struct Home {
  TempDir dir;
  std::filesystem::path data = dir.path() / "data" / "Tindlewharf";
  std::filesystem::path config = dir.path() / ".tindlewharf";
  std::filesystem::path database = data / "app.db";
  std::filesystem::path app_json = config / "app.json";
  std::filesystem::path legacy_json = config / "settings.json";
  std::filesystem::path state_json = data / "state.json";

  // Knows two variables and answers nullopt for any other name. The map is captured by value, so
  // the lookup may outlive this object.
  platform::EnvLookup env() const {
    std::map<std::string, std::string> vars{{"HOME", dir.path().string()},
                                            {"XDG_DATA_HOME", (dir.path() / "data").string()}};
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }

  store::TaskStore store() const {
    auto store = store::derive_store_paths(database, env());
    EXPECT_TRUE(store);
    return std::move(*store);
  }

  // Opening through open_task_database applies the migrations first, so the tables exist. The
  // connection closes on return.
  void sql(const std::string& statements) const {
    auto db = store::open_task_database(database);
    ASSERT_TRUE(db) << db.error().message();
    auto done = db->execute(statements.c_str());
    ASSERT_TRUE(done) << done.error().message();
  }
};

}  // namespace orvo::test_support
