/*
 * Carries out one workspace operation: a variant that names the work goes in, and a result variant
 * or an error comes out. run_workspace_command first offers turn captures and slash-command
 * discovery to its callbacks, then passes the rest to run_workspace_operation, which picks a
 * branch by the variant's type. Folder listing and file reading and writing are done here; git,
 * worktree and checkpoint work is handed to other modules and their answers are wrapped. The
 * relative path of a read or write passes through workspace_relative_components before it touches
 * the disk, and a write goes through open_beneath as well.
 */
#include "workspace/operations.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "workspace/checkpoint_refs.hpp"
#include "workspace/checkpoint_restore.hpp"
#include "base/error_context.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/git_commit.hpp"
#include "workspace/project_files.hpp"
#include "workspace/projectless.hpp"
#include "workspace/review_diff.hpp"
#include "workspace/snapshots.hpp"
#include "workspace/turn_capture.hpp"
#include "workspace/worktree.hpp"
#include "platform/dir_walk.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "json/writer.hpp"
#include "protocol/version.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_operation;
namespace res = protocol::workspace_result;
using protocol::WorkspaceOperationResult;

namespace {

constexpr std::string_view kBadRelativePath = "workspace path must be a non-empty relative path";
constexpr std::string_view kNotRegular = "workspace path is not a regular file";
constexpr std::string_view kEscapes = "workspace path escapes its root";

// The wire tags, in the order of the variants.
constexpr std::array<std::string_view, 26> kOperationTags = {
    "listTree",         "browseDirectory",   "readTextFile",       "writeTextFile",
    "listProjectFiles", "discoverSlashCommands", "createProjectlessWorkspace", "migrateProjectlessWorkspace",
    "inspectBranches",  "checkoutBranch",    "createWorktree",     "inspectCommit",
    "generateCommitMessage", "commit",       "push",               "captureTurnStart",
    "captureTurn",      "captureRef",        "restoreRef",         "hasRef",
    "sessionTurnRefs",  "deleteRef",         "deleteTurnRefsAfter", "deleteSessionRefs",
    "copySessionRefs",  "collectReviewDiff"};
// Compares the counts only. The variant's index picks the tag, so a reordered variant needs the
// same change in the table, and the compiler will not notice if it is missed.
static_assert(kOperationTags.size() == std::variant_size_v<protocol::WorkspaceOperation>);

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Keeps a valid path byte for byte. An invalid one gets U+FFFD, so it can be sent as text but no
// longer names the file on disk.
fs::path lossy_path(const fs::path& path) {
  return is_valid_utf8(path.native()) ? path : fs::path(utf8_lossy(path.native()));
}

// Goes by shape alone: "C:\work" and "c:work" match, and so does a plain name such as "a:b".
bool is_drive_prefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Brings a request's path into one form: "src\lib//./a.txt" becomes "src/lib/a.txt". The result
// has no empty, "." or ".." part, and open_beneath_by_walk depends on that, as it opens what lies
// between two slashes as one name.
Result<std::string> joined_relative(std::string_view text) {
  auto parts = workspace_relative_components(text);
  if (!parts) return fail(std::string(kBadRelativePath));
  std::string joined;
  for (const std::string& part : *parts) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return joined;
}

long openat2_call(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 rejects a mode that is set without O_CREAT, where plain openat ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
}

// Without openat2: one component at a time, refusing every link, which
// keeps the write inside the root at the cost of links inside it.
Result<platform::UniqueFd> open_beneath_by_walk(int root_fd, const std::string& relative, int flags) {
  // A duplicate, because the loop replaces `dir` as it descends and closes the old one, while the
  // caller's descriptor must stay open.
  platform::UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail_errno();
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      // The last part is opened with the caller's flags, so creation applies to the file alone and
      // a missing folder is an error. O_NOFOLLOW makes a link fail with ELOOP, reported as an
      // escape even when the link points inside the root.
      platform::UniqueFd file(::openat(dir.get(), part.c_str(), flags | O_NOFOLLOW, 0666));
      if (!file) return fail(errno == ELOOP ? Error(std::string(kEscapes)) : Error::from_errno(errno));
      return file;
    }
    // A folder is just the starting point for the next openat, for which O_PATH suffices. Holding
    // its descriptor instead of a path means that a folder renamed after this step cannot redirect
    // the rest of the walk.
    platform::UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno == ELOOP ? Error(std::string(kEscapes)) : Error::from_errno(errno));
    dir = std::move(next);
    start = slash + 1;
  }
}

Result<platform::UniqueFd> open_beneath(const fs::path& root, const std::string& relative, int flags) {
  platform::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail_errno();
  // The kernel checks the whole walk in one call: relative links that stay below the root work,
  // while absolute ones and those climbing out fail with EXDEV. Links in the root's own path were
  // already followed by the open above. The creation mode 0666 is narrowed by the process's umask.
  long fd = openat2_call(root_fd.get(), relative.c_str(), flags, 0666, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return platform::UniqueFd(static_cast<int>(fd));
  if (errno == ENOSYS) return open_beneath_by_walk(root_fd.get(), relative, flags);
  if (errno == EXDEV) return fail(std::string(kEscapes));
  return fail_errno();
}

// For payloads that are alternatives of the result variant themselves, such as DirectoryListing.
// Where a payload needs a named wrapper, the branch builds it by hand.
template <class T>
Result<WorkspaceOperationResult> answer(Result<T> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return WorkspaceOperationResult(std::move(*outcome));
}

Result<WorkspaceOperationResult> acknowledged(Result<void> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return res::Ack{};
}

}  // namespace

// Turns a request's path into names that can be joined below a root, or gives nothing. Both
// slashes separate, so "a\b" gives "a" and "b". One bad part rejects the whole path: "a/../b" is
// not folded to "b", which would be wrong when "a" is a link.
std::optional<std::vector<std::string>> workspace_relative_components(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\' || is_drive_prefix(text)) return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  std::size_t start = 0;
  // The bound includes the size, so a path that ends in a slash gets one more round: for "a/" that
  // round sees an empty piece and skips it. After the last piece `start` is size + 1, which ends
  // the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // A NUL would cut the name short at the system call.
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    // "a/./b" gives "a" and "b", but a leading "." is refused, so "." and "./a" are not accepted.
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Lists one level, which is why an entry's relative path is just its name. The raw name goes to
// fstatat and the join; the converted one is for the answer, which carries text.
Result<std::vector<protocol::FileTreeEntry>> read_directory_entries(const fs::path& folder) {
  auto walk = platform::DirWalk::open(folder);
  if (!walk) return fail(std::move(walk.error()).context("could not read directory " + path_text(folder)));
  std::vector<protocol::FileTreeEntry> entries;
  while (auto entry = platform::read_next_dir_entry(*walk)) {
    struct stat info {};
    // Followed: a link to a folder is a folder; a broken one is left out.
    if (::fstatat(walk->fd(), entry->name.c_str(), &info, 0) != 0) continue;
    protocol::FileTreeEntry item;
    item.name = utf8_lossy(entry->name);
    item.relative_path = item.name;
    item.absolute_path = lossy_path(folder / entry->name);
    item.is_dir = S_ISDIR(info.st_mode);
    entries.push_back(std::move(item));
  }
  sort_listing(entries, [](const protocol::FileTreeEntry& e) -> std::string_view { return e.name; },
               [](const protocol::FileTreeEntry& e) { return e.is_dir; });
  return entries;
}

Result<protocol::DirectoryListing> browse_directory(const std::optional<fs::path>& path,
                                                    const platform::EnvLookup& env) {
  // Looked up even when `path` is given, because the listing reports it; without a home folder the
  // call fails either way.
  auto home = platform::profile_dir(env);
  if (!home) return fail("home directory is unavailable");
  const fs::path& target = path ? *path : *home;
  char resolved[PATH_MAX];
  // Resolves links, "." and ".." so that the parent below is the folder that really contains the
  // target, not the one a link stood in. A missing path fails here, and a relative one is taken
  // from the process's own working folder.
  if (::realpath(target.c_str(), resolved) == nullptr) {
    return fail(Error::from_errno(errno).context("could not open directory " + path_text(target)));
  }
  fs::path canonical(resolved);
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return fail_errno();
  if (!S_ISDIR(info.st_mode)) return fail("not a directory: " + path_text(canonical));
  protocol::DirectoryListing listing;
  listing.entries = ORVO_TRY(read_directory_entries(canonical));
  listing.path = lossy_path(canonical);
  // The root's parent_path is the root itself, which would offer a way up that leads nowhere; the
  // field stays empty instead.
  if (canonical != canonical.root_path()) listing.parent = lossy_path(canonical.parent_path());
  listing.home = lossy_path(*home);
  listing.filesystem_root = canonical.root_path();
  return listing;
}

Result<std::string> read_text_file(const fs::path& root, std::string_view relative_path) {
  const std::string relative = ORVO_TRY(joined_relative(relative_path));
  const fs::path target = root / relative;
  // O_NONBLOCK keeps a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming
  // the controlling one. The type is then checked on the open descriptor, so what was checked is
  // what gets read.
  platform::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail_errno();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail_errno();
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegular));
  // The answer must fit in one message: the size is checked before the
  // read, and again as the text will be written, escapes included.
  auto too_large = [](std::uint64_t size) { return Error(fmt::format("text file is too large to send ({} bytes)", size)); };
  // The envelope around the text counts against the message limit. A line feed is one byte on disk
  // and at least two in JSON, so a file just under this limit can pass the read and still fail the
  // second check.
  constexpr std::uint64_t kLimit = protocol::kMessageByteLimit - protocol::kAnswerEnvelopeBytes;
  std::string content = ORVO_TRY(platform::read_capped(fd.get(), kLimit, too_large));
  // Refused, not repaired with U+FFFD as names are: a text sent altered could be saved back
  // altered.
  if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  if (const std::size_t written = json::escaped_size(content); written > kLimit) return fail(too_large(written));
  return content;
}

Result<void> write_text_file(const fs::path& root, std::string_view relative_path, std::string_view content) {
  const std::string relative = ORVO_TRY(joined_relative(relative_path));
  // Non-blocking so that a FIFO fails at once instead of waiting for a
  // reader; untruncated so that what is not a regular file stays as it is.
  platform::UniqueFd fd =
      ORVO_TRY(open_beneath(root, relative, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail_errno();
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegular));
  // The file is rewritten in place and so keeps its mode and hard links. Its old text is gone from
  // here on, even if the write then fails.
  if (::ftruncate(fd.get(), 0) != 0) return fail_errno();
  return platform::write_all(fd.get(), content);
}

// Takes the operation by value so that branches can move strings and paths out of `body`. `env`
// goes to BrowseDirectory, GenerateCommitMessage and CreateWorktree; the other branches do not use
// it.
Result<WorkspaceOperationResult> run_workspace_operation(protocol::WorkspaceOperation operation,
                                                         const platform::EnvLookup& env) {
  const std::size_t index = operation.index();
  return std::visit(
      [&](auto& body) -> Result<WorkspaceOperationResult> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, op::ListTree>) {
          res::WorkingTree tree;
          list_tree(body.root, {}, 0, ExpandedPaths(body.expanded_paths), tree.entries);
          return tree;
        } else if constexpr (std::is_same_v<T, op::BrowseDirectory>) {
          return answer(browse_directory(body.path, env));
        } else if constexpr (std::is_same_v<T, op::ReadTextFile>) {
          auto content = read_text_file(body.root, body.relative_path.native());
          if (!content) return std::unexpected(std::move(content.error()));
          return res::TextFile{std::move(*content)};
        } else if constexpr (std::is_same_v<T, op::WriteTextFile>) {
          ORVO_TRY_VOID(write_text_file(body.root, body.relative_path.native(), body.content));
          return res::Ack{};
        } else if constexpr (std::is_same_v<T, op::ListProjectFiles>) {
          return res::ProjectFiles{list_project_files(body.root, body.cap)};
        } else if constexpr (std::is_same_v<T, op::CreateProjectlessWorkspace>) {
          auto cwd = create_projectless_task_dir(body.prompt);
          if (!cwd) return std::unexpected(std::move(cwd.error()));
          return res::ProjectlessWorkspace{std::move(*cwd)};
        } else if constexpr (std::is_same_v<T, op::MigrateProjectlessWorkspace>) {
          auto cwd = migrate_legacy_projectless_workspace(std::move(body.path));
          if (!cwd) return std::unexpected(std::move(cwd.error()));
          return res::ProjectlessWorkspace{std::move(*cwd)};
        } else if constexpr (std::is_same_v<T, op::InspectBranches>) {
          auto snapshot = inspect_branches(body.cwd);
          if (!snapshot) return std::unexpected(std::move(snapshot.error()));
          return res::Branches{std::move(*snapshot)};
        } else if constexpr (std::is_same_v<T, op::CheckoutBranch>) {
          auto snapshot = body.create ? create_branch(body.cwd, body.branch) : switch_branch(body.cwd, body.branch);
          if (!snapshot) return std::unexpected(std::move(snapshot.error()));
          return res::BranchChanged{std::move(*snapshot)};
        } else if constexpr (std::is_same_v<T, op::InspectCommit>) {
          auto snapshot = inspect_commit(body.cwd);
          if (!snapshot) return std::unexpected(std::move(snapshot.error()));
          return res::CommitSnapshot{std::move(*snapshot)};
        } else if constexpr (std::is_same_v<T, op::GenerateCommitMessage>) {
          // The empty braces take the default limits: 120 seconds for git and 180 for the agent.
          auto message = generate_commit_message(body.cwd, body.include_unstaged, body.invocation, {}, env);
          if (!message) return std::unexpected(std::move(message.error()));
          return res::CommitMessage{std::move(*message)};
        } else if constexpr (std::is_same_v<T, op::Commit>) {
          // A failed commit is never followed by a push; a failed push
          // leaves the commit in place.
          ORVO_TRY_VOID(commit_changes(body.cwd, body.message, body.include_unstaged));
          if (body.push) ORVO_TRY_VOID(push_branch(body.cwd));
          // Sent once the commit, and the push if one was asked for, went through. An error for a
          // request with `push` can therefore mean that the commit exists; the same request sent
          // again would then find nothing to commit unless files have changed since.
          return res::Ack{};
        } else if constexpr (std::is_same_v<T, op::Push>) {
          return acknowledged(push_branch(body.cwd));
        } else if constexpr (std::is_same_v<T, op::CreateWorktree>) {
          auto created = create_worktree(body.project_path, body.project_id, body.session_id, body.prompt,
                                         body.base_branch, env);
          if (!created) return std::unexpected(std::move(created.error()));
          return res::WorktreeCreated{std::move(*created)};
        } else if constexpr (std::is_same_v<T, op::CaptureTurnStart>) {
          return acknowledged(capture_turn_start(body.cwd, body.session_id, body.turn_count));
        } else if constexpr (std::is_same_v<T, op::CaptureTurn>) {
          auto checkpoint = capture_turn_checkpoint(body.cwd, body.session_id, body.turn_count);
          if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
          return res::CapturedCheckpoint{std::move(*checkpoint)};
        } else if constexpr (std::is_same_v<T, op::CaptureRef>) {
          return acknowledged(capture_checkpoint_ref(body.cwd, body.git_ref));
        } else if constexpr (std::is_same_v<T, op::RestoreRef>) {
          return acknowledged(restore_checkpoint_ref(body.cwd, body.git_ref));
        } else if constexpr (std::is_same_v<T, op::HasRef>) {
          // There is no error branch: a ref that gives no commit reads as false.
          return res::Bool{resolve_git_commit(body.cwd, body.git_ref).has_value()};
        } else if constexpr (std::is_same_v<T, op::SessionTurnRefs>) {
          const auto counts = session_turn_counts(body.cwd, body.session_id);
          return res::TurnRefs{{counts.begin(), counts.end()}};
        } else if constexpr (std::is_same_v<T, op::DeleteRef>) {
          return acknowledged(delete_checkpoint_ref(body.cwd, body.git_ref));
        } else if constexpr (std::is_same_v<T, op::DeleteTurnRefsAfter>) {
          return acknowledged(delete_turn_refs_after(body.cwd, body.session_id, body.retained_turn_count,
                                                     body.previous_turn_count));
        } else if constexpr (std::is_same_v<T, op::DeleteSessionRefs>) {
          return acknowledged(delete_session_refs(body.cwd, body.session_id));
        } else if constexpr (std::is_same_v<T, op::CopySessionRefs>) {
          return acknowledged(copy_session_refs(body.cwd, body.source_session_id, body.target_session_id,
                                                body.through_turn_count));
        } else if constexpr (std::is_same_v<T, op::CollectReviewDiff>) {
          auto diff = collect_review_diff(body.cwd, std::move(body.source));
          if (!diff) return std::unexpected(std::move(diff.error()));
          return res::CollectedReviewDiff{std::move(*diff)};
        } else {
          // A type without a branch above ends here, so an operation added to the variant stops
          // the build instead of getting this error at run time.
          static_assert(std::is_same_v<T, op::DiscoverSlashCommands>);
          // The catalog sits above this module; the daemon core hands this
          // operation to it (run_workspace_command).
          return fail("workspace operation " + std::string(kOperationTags[index]) + " needs the slash-command catalog");
        }
      },
      operation);
}

Result<WorkspaceOperationResult> run_workspace_command(protocol::WorkspaceOperation operation,
                                                       const TurnCheckpointRecorder& record_turn,
                                                       const SlashCommandDiscovery& discover) {
  // An empty callback is allowed: the capture then falls through to capture_turn_checkpoint in
  // run_workspace_operation. The pointer looks into `operation`, which must not be moved before
  // both checks are done.
  if (auto* capture = std::get_if<op::CaptureTurn>(&operation); capture && record_turn) {
    auto checkpoint = record_turn(*capture);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    return res::CapturedCheckpoint{std::move(*checkpoint)};
  }
  // Without a callback, discovery reaches the last branch of run_workspace_operation and fails
  // there.
  if (auto* discovery = std::get_if<op::DiscoverSlashCommands>(&operation); discovery && discover)
    return res::SlashCommands{discover(*discovery)};
  return run_workspace_operation(std::move(operation));
}

}  // namespace orvo::workspace
