/*
 * Runs every context wrapper in one table through the same two checks. A success must pass through
 * unchanged, and a failure must gain exactly one message in front of its existing chain. The table
 * pairs each wrapper with the full text it must add, so the wording is pinned too.
 */
#include "base/error_context.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace orvo {
namespace {

using Wrap = std::function<Result<int>(Result<int>)>;

TEST(ErrorContext, EachWrapperPutsItsMessageOverTheWholeCause) {
  // The space shows that the path goes into the message as it is, without quotes or escapes.
  const std::filesystem::path path = "/data/x y";
  // The lambdas give wrappers with different parameters one signature. Those that need the path
  // capture it by reference, so it has to outlive the table. The two translated wrappers take
  // their text from the caller, so for them the expected message is simply the argument.
  const std::pair<Wrap, std::string> cases[] = {
      {[&](Result<int> r) { return add_read_path_context(std::move(r), path); }, "could not read /data/x y"},
      {[&](Result<int> r) { return add_replace_path_context(std::move(r), path); }, "could not replace /data/x y"},
      {[&](Result<int> r) { return add_worktree_directory_context(std::move(r), path); },
       "could not create the worktree directory /data/x y"},
      {[&](Result<int> r) { return add_open_directory_context(std::move(r), path); },
       "could not open directory /data/x y"},
      {[](Result<int> r) { return add_rewound_task_save_context(std::move(r)); }, "could not save the rewound task"},
      {[](Result<int> r) { return add_event_thread_start_context(std::move(r)); },
       "could not start daemon event forwarding thread"},
      {[](Result<int> r) { return add_websocket_failure_context(std::move(r)); }, "Orvo daemon WebSocket failed"},
      {[](Result<int> r) { return add_helper_json_context(std::move(r)); }, "computer-use helper returned invalid JSON"},
      {[](Result<int> r) { return add_translated_fetch_context(std::move(r), "usage unavailable"); },
       "usage unavailable"},
      {[](Result<int> r) { return add_translated_probe_context(std::move(r), "probe failed"); }, "probe failed"},
      {[](Result<int> r) { return add_provider_cursor_context(std::move(r)); },
       "daemon received an invalid provider cursor"},
      {[](Result<int> r) { return add_grok_fork_summary_context(std::move(r)); }, "Grok's fork summary is invalid JSON"},
      {[](Result<int> r) { return add_worktree_add_context(std::move(r)); }, "failed to execute git worktree add"},
      {[](Result<int> r) { return add_forked_task_save_context(std::move(r)); }, "could not save the forked task"},
  };
  for (const auto& [wrap, text] : cases) {
    // The plain 7 converts to a successful result, and the comparison looks at the value inside.
    EXPECT_EQ(wrap(7), 7) << text;
    // The cause already has two levels, so a wrapper that kept only the outermost message or
    // flattened the chain into one string would fail the comparison below.
    auto failed = wrap(fail(Error("disk full").context("write failed")));
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{text, "write failed", "disk full"}));
  }
}

}  // namespace
}  // namespace orvo
