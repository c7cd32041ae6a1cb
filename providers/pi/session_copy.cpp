/*
 * Copies an agent's session, whole or cut at a fork point, and gives back the cursor that names
 * the copy. The agent's fork-point list is asked for first; then either a helper process is
 * started on the session file, or the running agent gets a copy command over RPC. On the RPC path
 * the agent moves into its copy, so its state is read right after the command and before any
 * switch back to the source. On the helper path a reader thread passes a single answer through a
 * channel to the waiting caller.
 */
#include "providers/pi/session_copy.hpp"

#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/json_lines.hpp"
#include "providers/pi/chunks.hpp"
#include "providers/common/pipe_lines.hpp"

namespace orvo::providers::pi {

namespace {

using CopyResult = std::expected<protocol::ProviderResumeCursor, std::string>;

// Null means the cursor is of the other product; a pointer to an empty optional means the right
// product without a file. The pointer reaches into `cursor` and must not outlive it.
const std::optional<std::filesystem::path>* own_session_file(const protocol::ProviderResumeCursor& cursor,
                                                             PiVariant variant) {
  if (variant.oh_my_pi) {
    const auto* own = std::get_if<protocol::OhMyPiResumeCursor>(&cursor);
    return own ? &own->session_file : nullptr;
  }
  const auto* own = std::get_if<protocol::PiResumeCursor>(&cursor);
  return own ? &own->session_file : nullptr;
}

// The source's session file, when the source is this product's and has one.
std::optional<std::filesystem::path> source_session_file(const PiSessionCopy& copy) {
  const auto* file = own_session_file(copy.source, copy.variant);
  if (!file) return std::nullopt;
  return *file;
}

// The whole copy of an Oh My Pi session, made by a helper started on the
// source file; the running agent is not involved.
CopyResult clone_with_helper(const PiSessionCopy& copy, const std::filesystem::path& session_file) {
  // The path comes from the agent's own state: after "--fork" a leading
  // "-" would be read as an option.
  if (session_file.native().starts_with('-'))
    return std::unexpected("Oh My Pi's original session file path begins with \"-\"");
  auto command = new_child_command(copy.program);
  command.args = {"--mode", "rpc", "--yolo", "--fork", session_file.string()};
  command.working_dir = copy.cwd;
  command.stdin_mode = command.stdout_mode = platform::Stdio::pipe;
  // Discarded rather than piped: nobody here would read it, and a full pipe would block the
  // helper.
  command.stderr_mode = platform::Stdio::null;
  auto spawned = platform::spawn(command);
  if (!spawned) return std::unexpected("could not start Oh My Pi to copy the session: " + spawned.error().diagnostic());
  platform::Process helper = std::move(*spawned);

  // These are declared ahead of `cleanup`, which refers to them: locals are destroyed in reverse
  // order, so they still exist when its destructor runs.
  std::optional<Receiver<json::Value>> answers;
  platform::UniqueFd input;
  // Whatever the outcome, the helper is stopped and reaped before returning.
  struct Cleanup {
    platform::Process& helper;
    std::optional<Receiver<json::Value>>& answers;
    platform::UniqueFd& input;
    ~Cleanup() {
      answers.reset();
      input.reset();
      (void)helper.kill_group();
      (void)helper.wait();
    }
  } cleanup{helper, answers, input};

  input = helper.take_stdin();
  if (!input) return std::unexpected("Oh My Pi stdin unavailable");
  auto output = helper.take_stdout();
  if (!output) return std::unexpected("Oh My Pi stdout unavailable");

  auto [sender, receiver] = channel<json::Value>();
  answers.emplace(std::move(receiver));
  // From here the descriptor belongs to the reader thread, which also closes it.
  auto fd = std::make_shared<platform::UniqueFd>(std::move(output));
  auto started = spawn_thread("orvo-ohmypi-clone", [fd, sender = std::move(sender)]() mutable {
    read_oh_my_pi_clone_output(std::move(*fd), std::move(sender));
  });
  if (!started) return std::unexpected("could not read the Oh My Pi session copy: " + started.error().diagnostic());

  // The id must stay the one the reader looks for, or the answer is skipped and the wait below
  // runs out.
  json::Value request{json::Object{}};
  request.insert("id", json::Value("orvo-clone"));
  request.insert("type", json::Value("get_state"));
  // Written only once the reader runs, so the helper's output is already being drained.
  if (auto wrote = write_json_line(input.get(), request); !wrote)
    return std::unexpected("could not ask Oh My Pi for the copied session: " + wrote.error().diagnostic());

  // The time counts from the written request, so spawning is not included, but whatever start-up
  // the helper still has to do is.
  const auto deadline = std::chrono::steady_clock::now() + copy.clone_timeout;
  auto answer = answers->recv_for(deadline - std::chrono::steady_clock::now());
  if (!answer) return std::unexpected("timed out waiting for Oh My Pi to copy the session");
  // Anything but a true "success", a missing one included, falls through to the agent's own error
  // text or, without one, to a general message.
  if (is_true(member(&*answer, "success"))) {
    auto cursor = read_pi_session_cursor(*answer, copy.variant);
    if (!cursor) return std::unexpected("Oh My Pi did not report the copied session cursor");
    return std::move(*cursor);
  }
  if (const auto* error = string_at(&*answer, "error")) return std::unexpected(*error);
  return std::unexpected("Oh My Pi could not copy the session");
}

}  // namespace

// Serves Pi as well as Oh My Pi, whatever the name says; the variant picks the command names and
// the cursor type.
CopyResult copy_oh_my_pi_session(const PiSessionCopy& copy) {
  const std::string name(copy.variant.display_name());
  const bool omp = copy.variant.oh_my_pi;
  auto call = [&](json::Value command) { return call_pi_rpc(copy.rpc, std::move(command)); };

  // Asked for even when nothing is to be removed, so a failed call or a malformed list ends the
  // request before anything is copied.
  auto listing = call(rpc_command(omp ? "get_branch_messages" : "get_fork_messages"));
  if (!listing) return std::unexpected(listing.error());
  const auto* entries = member_at(&*listing, "/data/messages");
  if (!entries || !entries->is_array()) return std::unexpected(name + " returned an invalid fork-message list");

  const std::uint64_t cut = copy.fork_points_to_remove;
  // `return_to_source` plays no part here, since the running agent never leaves the source.
  if (omp && cut == 0) {
    auto file = source_session_file(copy);
    if (!file) return std::unexpected(name + "'s original session file is unavailable");
    return clone_with_helper(copy, *file);
  }

  const std::uint64_t n = entries->as_array().size();
  // Both numbers count entries of Pi's list, the unit of the comparison:
  // after a steer the task's turns are fewer than the entries they left.
  if (cut > n)
    return std::unexpected(name + " has only " + std::to_string(n) + " native turns, but Orvo needs to remove " +
                           std::to_string(cut));
  json::Value command;
  if (cut == 0) {
    command = rpc_command("clone");
  } else {
    // The entry named is the first one left out. With 5 entries and 2 to remove it is index 3, and
    // entries 0 to 2 stay. `cut` lies between 1 and `n` here, so the index is in range; removing
    // all 5 gives index 0.
    const auto& entry = entries->as_array()[n - cut];
    const auto* entry_id = string_at(&entry, "entryId");
    if (!entry_id) return std::unexpected(name + " returned a fork message without an entry ID");
    command = rpc_command(omp ? "branch" : "fork");
    command.insert("entryId", json::Value(*entry_id));
  }
  auto copied = call(std::move(command));
  if (!copied) return std::unexpected(copied.error());
  // A call can succeed and still report a cancelled copy, in which case the state below would not
  // be that of a new session.
  if (is_true(member_at(&*copied, "/data/cancelled"))) return std::unexpected(name + " session fork was cancelled");

  // The cursor comes from the agent's state, not from the answer to the copy command. After
  // "switch_session" the same question would describe the source.
  auto state = call(rpc_command("get_state"));
  if (!state) return std::unexpected(state.error());
  auto cursor = read_pi_session_cursor(*state, copy.variant);
  if (!cursor) return std::unexpected(name + " did not report the forked session cursor");
  if (!copy.return_to_source) return std::move(*cursor);

  // Checked only now: the copy exists, and the agent stays in it.
  auto source_file = source_session_file(copy);
  if (!source_file) return std::unexpected(name + "'s original session file is unavailable");
  auto back = rpc_command("switch_session");
  back.insert("sessionPath", json::Value(source_file->string()));
  auto switched = call(std::move(back));
  if (!switched) return std::unexpected(switched.error());
  if (is_true(member_at(&*switched, "/data/cancelled")))
    return std::unexpected(name + " could not return to the source session after forking");
  // A successful switch is no proof of the right session: Pi answers one to an unreadable file
  // with a new, empty session. Hence the ids are compared.
  auto restored_state = call(rpc_command("get_state"));
  if (!restored_state) return std::unexpected(restored_state.error());
  auto restored = read_pi_session_cursor(*restored_state, copy.variant);
  if (!restored) return std::unexpected(name + " did not report the restored source session");
  if (protocol::get_resume_cursor_id(*restored) != protocol::get_resume_cursor_id(copy.source))
    return std::unexpected(name + " returned to the wrong source session after forking");
  // Still the copy's cursor, read before the switch; `restored` served only for the check.
  return std::move(*cursor);
}

// The callback returns true to go on to the next line and false to stop. Lines that are not JSON,
// and messages with another id or none, are passed over.
void read_oh_my_pi_clone_output(platform::UniqueFd output, Sender<json::Value> answer) {
  // Lives across lines, because one message may arrive in several chunks.
  ChunkedFrameState chunks;
  (void)read_pipe_lines(output.get(), [&](std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return true;
    auto message = reassemble_chunked_frame(chunks, std::move(*parsed));
    // Null unless this line yielded a whole message; then the next line is read.
    auto* value = std::get_if<json::Value>(&message);
    const auto* id = value ? string_at(value, "id") : nullptr;
    if (!id || *id != "orvo-clone") return true;
    (void)answer.send(std::move(*value));
    return false;
  });
  // Output and sender are given up here in a fixed order, not left to the destruction of the
  // parameters.
  output.reset();
  { auto dropped = std::move(answer); }
}

}  // namespace orvo::providers::pi
