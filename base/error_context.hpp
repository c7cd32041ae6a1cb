/*
 * Forwards results to context or with_context, which add one outermost layer on failure. The path
 * helpers pass a callable, so the path is turned into text just when there is an error; the others
 * hand over a finished string. Results are taken by value and moved through, so an lvalue argument
 * is copied and the caller's own result stays unchanged.
 */
#pragma once

// The fixed messages the daemon puts over the failure of one particular
// operation. A success passes through untouched and builds no message; a
// failure keeps its whole chain under the new message.

#include <filesystem>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace orvo {

template <class T>
Result<T> add_read_path_context(Result<T> outcome, const std::filesystem::path& path) {
  // The lambda can capture the path by reference because with_context calls it, if at all, before
  // returning. For a missing file /a, diagnostic() then gives "could not read /a: No such file or
  // directory (os error 2)".
  return with_context(std::move(outcome), [&] { return "could not read " + path.string(); });
}

template <class T>
Result<T> add_replace_path_context(Result<T> outcome, const std::filesystem::path& path) {
  return with_context(std::move(outcome), [&] { return "could not replace " + path.string(); });
}

template <class T>
Result<T> add_worktree_directory_context(Result<T> outcome, const std::filesystem::path& path) {
  return with_context(std::move(outcome), [&] { return "could not create the worktree directory " + path.string(); });
}

template <class T>
Result<T> add_open_directory_context(Result<T> outcome, const std::filesystem::path& path) {
  return with_context(std::move(outcome), [&] { return "could not open directory " + path.string(); });
}

template <class T>
Result<T> add_rewound_task_save_context(Result<T> outcome) {
  // context takes its result as an rvalue reference, so the named parameter has to be moved to
  // match.
  return context(std::move(outcome), "could not save the rewound task");
}

template <class T>
Result<T> add_event_thread_start_context(Result<T> outcome) {
  return context(std::move(outcome), "could not start daemon event forwarding thread");
}

template <class T>
Result<T> add_websocket_failure_context(Result<T> outcome) {
  return context(std::move(outcome), "Orvo daemon WebSocket failed");
}

template <class T>
Result<T> add_helper_json_context(Result<T> outcome) {
  return context(std::move(outcome), "computer-use helper returned invalid JSON");
}

// The message is the caller's (a catalogue text); it is consumed either way.
template <class T>
Result<T> add_translated_fetch_context(Result<T> outcome, std::string message) {
  return context(std::move(outcome), std::move(message));
}

template <class T>
Result<T> add_translated_probe_context(Result<T> outcome, std::string message) {
  // The text is used as given; diagnostic() supplies the ": " before the next layer.
  return context(std::move(outcome), std::move(message));
}

template <class T>
Result<T> add_provider_cursor_context(Result<T> outcome) {
  return context(std::move(outcome), "daemon received an invalid provider cursor");
}

template <class T>
Result<T> add_grok_fork_summary_context(Result<T> outcome) {
  return context(std::move(outcome), "Grok's fork summary is invalid JSON");
}

template <class T>
Result<T> add_worktree_add_context(Result<T> outcome) {
  return context(std::move(outcome), "failed to execute git worktree add");
}

template <class T>
Result<T> add_forked_task_save_context(Result<T> outcome) {
  // The added layer leaves the error code alone, so code() and os_code() still answer for the
  // innermost failure.
  return context(std::move(outcome), "could not save the forked task");
}

}  // namespace orvo
