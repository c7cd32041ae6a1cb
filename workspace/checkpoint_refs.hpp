#pragma once
// Checkpoint refs: ordinary commits in the user's repository kept under
// private names in refs/orvo/, and every operation that reads, moves or
// deletes them. Ref changes of one operation go to git in a single
// "update-ref --stdin" run, so they take effect together.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace orvo::workspace {

inline constexpr std::string_view kCheckpointRefRoot = "refs/orvo/";

// "refs/orvo/session-<id>-" and the three turn ref names under it.
std::string session_ref_prefix(const Uuid& session);
std::string turn_ref(const Uuid& session, std::uint64_t turn);
std::string turn_start_ref(const Uuid& session, std::uint64_t turn);
std::string turn_diff_ref(const Uuid& session, std::uint64_t turn);
// "refs/orvo/revert-backup-<id>-<fresh random id>".
std::string safety_snapshot_ref(const Uuid& session);

// The commit a ref or revision peels to; nothing on any failure, and for a
// tree, a blob or a missing name. The revision comes after
// "--end-of-options", so one starting with "-" is a name, not an option.
std::optional<std::string> resolve_git_commit(const std::filesystem::path& cwd, std::string_view ref);

// Whether git sees `cwd` inside a working tree; false on any failure.
bool is_git_work_tree(const std::filesystem::path& cwd);

// Lines for update-ref's "--stdin" mode: "update REF ID" and "delete REF",
// each ended by a line feed.
class RefUpdateBatch {
 public:
  void update(std::string_view ref, std::string_view commit);
  void remove(std::string_view ref);
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Sends the batch to one git run; an empty batch starts no git. Failures:
// "failed to execute git" over the cause, or git's failure text (a rejected
// batch changes no ref).
Result<void> apply_ref_updates(const std::filesystem::path& cwd, RefUpdateBatch batch);

// One session's turn refs by turn number: the commit id as git listed it.
struct SessionTurnRefs {
  std::unordered_map<std::uint64_t, std::string> turns;
  std::unordered_map<std::uint64_t, std::string> turn_starts;
  std::unordered_map<std::uint64_t, std::string> turn_diffs;
};

// Reads for-each-ref's "NAME ID" lines for the session; lines that are
// not its turn refs are skipped.
SessionTurnRefs read_session_turn_refs(std::string_view listing, const Uuid& session);

// Never fails: outside a repository, or when git fails, all three are
// empty. Names under the prefix whose number does not read as an unsigned
// 64-bit decimal (an optional "+", digits only) are skipped.
SessionTurnRefs list_session_turn_refs(const std::filesystem::path& cwd, const Uuid& session);

// The numbers that have a "-turn-" ref, ascending.
std::set<std::uint64_t> session_turn_counts(const std::filesystem::path& cwd, const Uuid& session);

// A checkpoint ref named by a client: it must lie under refs/orvo/ and be a
// well-formed ref name, else "invalid checkpoint ref `NAME`".
Result<void> check_checkpoint_ref_name(std::string_view ref);

// Deletes one ref (checked as above). When git cannot start: "failed to
// delete checkpoint `REF`" over the cause; git's failure text otherwise.
Result<void> delete_checkpoint_ref(const std::filesystem::path& cwd, std::string_view ref);

// Deletes the turn, turn-start and turn-diff refs of the turns n with
// retained < n <= previous that exist. The session is listed once, so any
// range costs the same; retained >= previous starts no git.
Result<void> delete_turn_refs_after(const std::filesystem::path& cwd, const Uuid& session, std::uint64_t retained,
                                    std::uint64_t previous);

// Deletes every turn ref of the session that the listing reads; other names
// under its prefix stay.
Result<void> delete_session_refs(const std::filesystem::path& cwd, const Uuid& session);

// Points the target's refs for turns 0..through at the source's commits:
// the turn ref of every such turn, and the turn-start and turn-diff refs
// from turn 1 on. Outside a repository it does nothing.
Result<void> copy_session_refs(const std::filesystem::path& cwd, const Uuid& source, const Uuid& target,
                               std::uint64_t through);

}  // namespace orvo::workspace
