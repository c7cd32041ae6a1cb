/*
 * Forks a Grok session by letting Grok's own server copy it, then editing the copy on disk.
 * fork_grok_session finds the source folder, runs the server for two requests in order
 * (initialize, then the fork) and lets it end before rewrite_copy touches a file. A detached
 * thread parses the server's output into a channel, and request_grok_rpc takes values from it
 * until its answer comes. Histories are cut in memory and put in place by a rename; if that
 * editing fails, the copy's folder is deleted.
 */
#include "providers/grok/fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/error_context.hpp"
#include "base/text_lines.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/grok_methods.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/json_lines.hpp"
#include "providers/grok/session_files.hpp"

namespace orvo::providers::grok {

namespace fs = std::filesystem;

// The kill comes first because the wait has no time limit and would otherwise last as long as the
// server cared to run.
GrokForkServer::~GrokForkServer() {
  (void)process.kill_group();
  input.reset();
  (void)process.wait();
}

namespace {

json::Value rpc_request(std::uint64_t id, std::string_view method, json::Value params) {
  json::Value request{json::Object{}};
  request.insert("jsonrpc", "2.0");
  request.insert("id", id);
  request.insert("method", method);
  request.insert("params", std::move(params));
  return request;
}

// A JSON-RPC id as Grok writes ours back: a non-negative whole number
// without fraction or exponent.
bool has_id(const json::Value& value, std::uint64_t id) {
  const json::Value* found = member(&value, "id");
  return found != nullptr && found->is_u64() && found->as_u64() == id;
}

// Grok asking something of us rather than answering.
bool is_request(const json::Value& value) { return member(&value, "method") && member(&value, "id"); }

// The request must have an `id`, which is_request has checked for the caller. It is sent back as
// it came, whatever its type, since the server matches answers by it.
Result<void> answer_method_not_found(GrokForkServer& server, const json::Value& request) {
  json::Value error{json::Object{}};
  error.insert("code", -32601);
  error.insert("message", "method not found");
  json::Value answer{json::Object{}};
  answer.insert("jsonrpc", "2.0");
  answer.insert("id", *request.find("id"));
  answer.insert("error", std::move(error));
  return write_json_line(server.input.get(), answer);
}

std::string recv_error_text(RecvError error) {
  return error == RecvError::timeout ? "no message arrived in time" : "Grok's output closed";
}

// "2026-12-16T03:04:05.123456Z".
std::string rfc3339_micros(std::chrono::system_clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  // Division and remainder round toward zero, so a time before 1970 gives a negative fraction. For
  // -1 microsecond, seconds is 0 and fraction -1; this step turns them into -1 and 999999, printed
  // as 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

// The two files mark a user turn differently, and the cut relies on both giving the same
// numbering. In the chat history a "user" record counts only with a non-negative whole
// `prompt_index`; one without it is passed over. In the updates each "user_message_chunk" record
// counts as one turn.
bool is_user_turn(const json::Value& record, GrokHistoryFile file) {
  if (file == GrokHistoryFile::chat_history) {
    const auto* type = string_at(&record, "type");
    const auto* index = member(&record, "prompt_index");
    return type != nullptr && *type == "user" && index != nullptr && index->is_u64();
  }
  const auto* kind = string_at(&record, "/params/update/sessionUpdate");
  return kind != nullptr && *kind == "user_message_chunk";
}

// Writes `text` to a new ".orvo-UUID.tmp" beside `target`, flushes it and
// renames it onto the target. The temporary file never outlives a failure
// to fill it.
Result<void> replace_grok_file(const fs::path& target, std::string_view text) {
  if (!target.has_parent_path()) return fail("Grok history path has no parent");
  const fs::path folder = target.parent_path();
  // The temporary file shares the target's folder, since a rename cannot cross file systems.
  const fs::path temporary = folder / (".orvo-" + Uuid::new_v4().to_string() + ".tmp");
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail_errno("could not create " + temporary.string());
  auto written = platform::write_all(fd.get(), text);
  // The data is flushed before the rename: otherwise a crash could leave the target's name on a
  // file with missing content.
  if (written) written = platform::sync_file(fd.get());
  // release() gives the descriptor up first, so that `fd` does not close it a second time; a
  // failed close counts as a failed write.
  if (written && ::close(fd.release()) != 0) written = fail_errno();
  if (!written) {
    fd.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(std::move(written.error()));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail_errno("could not replace Grok history at " + target.string());
  // The rename is relied on only once the folder is on disk too.
  return with_context(platform::sync_dir(folder), [&] { return "could not replace Grok history at " + target.string(); });
}

Result<std::unique_ptr<GrokForkServer>> start_grok_server(const fs::path& binary, const GrokForkOptions& options) {
  auto command = new_child_command(binary, options.env);
  command.args = {"agent", "--always-approve", "--no-leader", "stdio"};
  command.stdin_mode = command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::null;
  auto process = platform::spawn(command);
  if (!process) return fail(std::move(process.error()).context("failed to start Grok's ACP server"));
  auto input = process->take_stdin();
  if (input.get() < 0) return fail("Grok ACP stdin is unavailable");
  auto output = process->take_stdout();
  if (output.get() < 0) return fail("Grok ACP stdout is unavailable");
  auto [sender, receiver] = channel<json::Value>();
  // From here the server object owns the process, so a failure to start the thread returns through
  // its destructor, which kills Grok and waits for it.
  auto server = std::make_unique<GrokForkServer>(std::move(*process), std::move(input), std::move(receiver));
  server->message_limit = options.message_limit;
  try {
    // Values the fork no longer waits for are dropped; reading goes on so
    // that the server never blocks on a full pipe.
    std::thread([fd = std::make_shared<platform::UniqueFd>(std::move(output)),
                 sender = std::make_shared<Sender<json::Value>>(std::move(sender))]() mutable {
      read_json_lines_draining(std::move(*fd), std::move(*sender));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("failed to start Grok's ACP server"));
  }
  return server;
}

// Steps run with Grok's server: the new session's id.
Result<std::string> copy_session(GrokForkServer& server, const protocol::fork_request::Grok& request) {
  json::Value fs_caps{json::Object{}};
  fs_caps.insert("readTextFile", true);
  fs_caps.insert("writeTextFile", true);
  json::Value caps{json::Object{}};
  caps.insert("fs", std::move(fs_caps));
  caps.insert("terminal", true);
  json::Value init{json::Object{}};
  init.insert("protocolVersion", 1);
  init.insert("clientCapabilities", std::move(caps));
  ORVO_TRY_VOID(request_grok_rpc(server, 1, "initialize", std::move(init)));

  json::Value params{json::Object{}};
  params.insert("sourceSessionId", request.session_id);
  // Old and new directory are the same, which is why fork_grok_session looks for the copy beside
  // the source.
  params.insert("sourceCwd", request.cwd.string());
  params.insert("newCwd", request.cwd.string());
  const json::Value answer = ORVO_TRY(request_grok_rpc(server, 2, kSessionForkMethod, std::move(params)));
  const std::string* id = non_empty_string_at(&answer, "/result/newSessionId");
  if (id == nullptr) return fail("Grok returned no forked session ID");
  // The id becomes a folder name in fork_grok_session, so text that is not a UUID, such as "../x",
  // stops here.
  if (!Uuid::parse(*id)) return fail("Grok returned an invalid forked session ID");
  return *id;
}

// Both histories are read and cut before the first write, so a bad line or too few turns in either
// leaves the copy as Grok made it. Each file is replaced whole, but the three replacements are
// separate steps: a failure between them leaves the files out of step, and the caller then deletes
// the folder.
Result<void> rewrite_copy(const fs::path& folder, std::uint64_t turn_count) {
  const fs::path chat_path = folder / "chat_history.jsonl";
  const fs::path updates_path = folder / "updates.jsonl";
  auto chat = ORVO_TRY(read_grok_history(chat_path));
  auto updates = ORVO_TRY(read_grok_history(updates_path));
  chat = ORVO_TRY(cut_grok_history(std::move(chat), GrokHistoryFile::chat_history, turn_count));
  updates = ORVO_TRY(cut_grok_history(std::move(updates), GrokHistoryFile::updates, turn_count));
  ORVO_TRY_VOID(write_grok_history(chat_path, chat));
  ORVO_TRY_VOID(write_grok_history(updates_path, updates));

  const fs::path summary_path = folder / "summary.json";
  const std::string text =
      ORVO_TRY(add_read_path_context(platform::read_regular_file(summary_path, kGrokSummaryCap), summary_path));
  auto summary = ORVO_TRY(context(json::parse(text), "Grok's fork summary is invalid JSON"));
  if (summary.is_null()) summary = json::Value(json::Object{});
  if (!summary.is_object()) return fail("Grok's fork summary is not a JSON object");
  // Overwrites the member if the summary has it and adds it otherwise, so Grok's other members
  // stay. The counts below are of records left after the cut, not of turns: 7 kept update lines
  // give a `num_messages` of 7.
  const auto set = [&](std::string_view key, json::Value value) {
    if (json::Value* existing = summary.find(key)) *existing = std::move(value);
    else summary.insert(std::string(key), std::move(value));
  };
  set("num_messages", static_cast<std::uint64_t>(updates.size()));
  set("num_chat_messages", static_cast<std::uint64_t>(chat.size()));
  set("updated_at", rfc3339_micros(std::chrono::system_clock::now()));
  return write_grok_summary(summary_path, summary);
}

}  // namespace

Result<json::Value> request_grok_rpc(GrokForkServer& server, std::uint64_t id, std::string_view method,
                                     json::Value params) {
  ORVO_TRY_VOID(write_json_line(server.input.get(), rpc_request(id, method, std::move(params))));
  while (true) {
    auto value = server.output.recv_for(server.message_limit);
    if (!value) {
      return fail(Error(recv_error_text(value.error())).context("timed out waiting for Grok " + std::string(method)));
    }
    // Each side numbers its own requests, so Grok may send a request with the very id awaited
    // here; it has a `method` and must not pass for the answer.
    if (has_id(*value, id) && !is_request(*value)) {
      if (const json::Value* error = value->find("error"))
        return fail("Grok " + std::string(method) + " failed: " + json::to_string(*error));
      return std::move(*value);
    }
    // An agent that waits for our answer would otherwise hold the fork
    // until the time limit.
    if (is_request(*value)) ORVO_TRY_VOID(answer_method_not_found(server, *value));
  }
}

Result<std::vector<json::Value>> read_grok_history(const fs::path& path) {
  // A FIFO or a device in the copy is refused at once, never waited for.
  auto fd = platform::open_regular_file(path);
  if (!fd) return fail(std::move(fd.error()).context("could not open Grok history at " + path.string()));
  const std::string text = ORVO_TRY(platform::read_capped(fd->get(), std::uint64_t{1} << 32, [](std::uint64_t size) {
    return Error("Grok history of " + std::to_string(size) + " bytes is too large");
  }));
  return parse_grok_history(text);
}

Result<std::vector<json::Value>> parse_grok_history(std::string_view text) {
  // The whole text is checked first, so a bad byte in the last line fails before any line is
  // parsed.
  if (!is_valid_utf8(text)) return fail(Error::from_errno(EILSEQ).context("stream did not contain valid UTF-8"));
  std::vector<json::Value> values;
  TextLines lines(text);
  while (auto line = lines.next()) {
    values.push_back(ORVO_TRY(context(json::parse(*line), "Grok's history contains invalid JSON")));
  }
  return values;
}

Result<void> write_grok_history(const fs::path& target, const std::vector<json::Value>& values) {
  std::string text;
  for (const auto& value : values) {
    text += json::to_string(value);
    text += '\n';
  }
  return replace_grok_file(target, text);
}

Result<void> write_grok_summary(const fs::path& target, const json::Value& value) {
  return replace_grok_file(target, json::to_string(value, json::Style::pretty) + "\n");
}

// Cuts at the first user turn past the kept number, so the records that follow the last kept turn
// stay with it. With user turns at records 1, 4 and 7, a `turn_count` of 2 cuts at 7 and keeps
// records 0 to 6; 3 keeps everything, 4 fails, and 0 keeps just record 0.
Result<std::vector<json::Value>> cut_grok_history(std::vector<json::Value> records, GrokHistoryFile file,
                                                  std::uint64_t turn_count) {
  std::uint64_t turns = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!is_user_turn(records[i], file)) continue;
    if (turns == turn_count) {
      records.resize(i);
      return records;
    }
    ++turns;
  }
  if (turns < turn_count) {
    return fail("Grok has only " + std::to_string(turns) + " native turns, but Orvo needs " +
                std::to_string(turn_count));
  }
  return records;
}

Result<protocol::GrokResumeCursor> fork_grok_session(const protocol::fork_request::Grok& request,
                                                     const GrokForkOptions& options) {
  // find_grok_session_dir puts the id into a path without checking it, and the comparison with the
  // new id further down dereferences its parsed form, so it must be a UUID from here on.
  if (auto id = Uuid::parse(request.session_id); !id)
    return fail(std::move(id.error()).context("Grok returned an invalid source session ID"));
  // The source is found before Grok is started, so an unknown session costs no process. The lookup
  // uses the same environment the server's command is built from.
  const fs::path home = ORVO_TRY(grok_home_dir(options.env));
  const fs::path source = ORVO_TRY(find_grok_session_dir(home, request.session_id));

  std::string new_id;
  {
    // Grok is stopped, and waited for, before any of its files is touched.
    auto server = ORVO_TRY(start_grok_server(request.binary, options));
    new_id = ORVO_TRY(copy_session(*server, request));
  }
  if (!source.has_parent_path()) return fail("Grok's source session directory has no parent");
  const fs::path copy = source.parent_path() / new_id;
  // The copy is cut in place and deleted on failure: were it the source,
  // the user's own session would be cut or lost.
  if (*Uuid::parse(new_id) == *Uuid::parse(request.session_id))
    return fail("Grok answered the fork with the source session's own ID");
  // This follows symlinks, so it also catches a copy that is only a link to the source under
  // another id.
  if (std::error_code ec; fs::equivalent(copy, source, ec))
    return fail("Grok's forked session folder is the source session's folder");
  // A half-cut copy would otherwise stay among the user's sessions. An error in deleting it is
  // dropped, so that the caller gets the first cause.
  if (auto rewritten = rewrite_copy(copy, request.turn_count); !rewritten) {
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    return fail(std::move(rewritten.error()));
  }
  return protocol::GrokResumeCursor{.session_id = std::move(new_id)};
}

}  // namespace orvo::providers::grok
