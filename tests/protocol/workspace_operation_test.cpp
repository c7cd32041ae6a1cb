// Workspace operations: operation JSON -> the operation written back, or the
// exact error text. Operations are read from the buffered `operation` of the
// workspace command, so that is the source throughout, with a few rows from
// text to show both agree.

#include "protocol/workspace_operation.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// Each Row names one source. A tag given by its index is accepted from this one: `index_14` reads
// as a push, while the same JSON under Tw is refused in `index_text`.
const auto Bw = From::buffered;
// Errors from text carry a position when the tag itself is at fault, as in `index_text`, where
// column 10 is the last digit of 14. An error in the body of `review_diff_text_last_turn_number`
// carries none, and its message matches the one `last_turn_number` gets from the buffered source.
const auto Tw = From::text;
// Serves `tag_last_parsed`, which expects the same result as its text and buffered neighbours.
const auto P_ = From::parsed;

// The order is the index order: counting from zero, `push` is 14 and `collectReviewDiff` is 25,
// which the index rows rely on. A name inserted in the middle shifts the indexes after it, so
// `index_14`, `index_25` and the bound 26 in the messages have to move with it. Spelling,
// backticks and commas are all compared, since the errors are matched as whole strings.
const std::string kTags =
    "`listTree`, `browseDirectory`, `readTextFile`, `writeTextFile`, `listProjectFiles`, `discoverSlashCommands`, "
    "`createProjectlessWorkspace`, `migrateProjectlessWorkspace`, `inspectBranches`, `checkoutBranch`, "
    "`createWorktree`, `inspectCommit`, `generateCommitMessage`, `commit`, `push`, `captureTurnStart`, "
    "`captureTurn`, `captureRef`, `restoreRef`, `hasRef`, `sessionTurnRefs`, `deleteRef`, `deleteTurnRefsAfter`, "
    "`deleteSessionRefs`, `copySessionRefs`, `collectReviewDiff`";
// The variants of ReviewDiffSource in the order the error lists them. It is used both for a
// `source` inside collectReviewDiff and for the source read on its own, so one change of name or
// order shows up in both suites.
const std::string kSources = "`lastTurn`, `uncommitted`, `unstaged`, `staged`, `committed`, `branch`";
// Provider names as accepted by discoverSlashCommands and by the invocation of
// generateCommitMessage. Case counts: `deepSeek` is listed, and `deepseek` is refused with this
// list. A provider cannot be given by number either, unlike the operation's tag.
const std::string kKinds =
    "`amp`, `claude`, `codex`, `cursor`, `deepSeek`, `fx`, `openCode`, `grok`, `kimi`, `ohMyPi`, `pi`";

// Two session ids, in lower case as written back.
const std::string kS = "5b1e2c1a-0d6f-4c3e-9a8b-1f2e3d4c5b6a";
// It has to differ from kS, so that exchanged ids change the outcome. `copy_refs_array` sends kT
// as the source session and kS as the target and expects them back under those keys; with equal
// ids a mix-up would pass unseen. Both hold letters as well as digits, which lets the upper-case
// rows show that writing lowers them.
const std::string kT = "0c2d4e6f-8a9b-4c1d-8e2f-3a4b5c6d7e8f";

// Adds the quotes and escapes nothing, so it suits plain names such as `staged` but not text
// holding a quote or a backslash.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// An operation object left open after the tag and `members`, to be ended by
// the caller.
std::string open_op(std::string_view type, std::string_view members) {
  // The separating comma depends on `members`: for `commit` without any, the result is
  // {"type":"commit" and op() closes it into valid JSON, where a fixed comma would be left
  // dangling before the brace. Members are pasted in as they stand, so their order, duplicates and
  // wrong types reach the reader exactly as the row wrote them.
  return R"({"type":")" + std::string(type) + "\"" + (members.empty() ? "" : ",") + std::string(members);
}
// An operation object: the tag, then `members`.
std::string op(std::string_view type, std::string_view members = "") { return open_op(type, members) + "}"; }

// For an integer below the range of usize, such as -1: the kind of value is right, its range is
// not. `found` must include the kind and the backticks, as in integer `-1`.
std::string usize_value(std::string_view found) { return "invalid value: " + std::string(found) + ", expected usize"; }
// For a value that does not arrive as an integer: 2.5, a string or null. It also covers 1e2, which
// reads as the floating point 100.0 although it is a whole number, and 18446744073709551616, one
// above the largest count accepted, which arrives as a float and therefore fails by type instead
// of by range.
std::string usize_type(std::string_view found) { return "invalid type: " + std::string(found) + ", expected usize"; }

// The written form: tag first, then the members in their fixed order, without spaces. Rows that
// send the same operation with the tag last, by index or as an array all expect this one string,
// so any trace of the input's shape in the result is a failure. It also serves as input in
// `tag_first`.
const std::string kPush = op("push", R"("cwd":"/w")");
// Needs kS to be initialised already: these constants are initialised from top to bottom, so
// moving this above kS would read a string that does not exist yet. The member order here is the
// written one; the rows that send `turn_count` first or the tag in the middle still expect it.
const std::string kCaptureTurn = op("captureTurn", R"("cwd":"/w","session_id":")" + kS + R"(","turn_count":3)");
// The two flags have opposite values, so reading them in the wrong order shows. This matters for
// the array row, ["commit","/w","m",true,false], where position alone tells `include_unstaged`
// from `push`.
const std::string kCommit = op("commit", R"("cwd":"/w","message":"m","include_unstaged":true,"push":false)");

// Holds no state of its own: everything a case needs is in its Row, which gives the name, the type
// to read as outcome<T>, the JSON, the source and the expected text. Since the type travels in the
// row, the same fixture serves WorkspaceOperation and, in the last suite, ReviewDiffSource.
class WorkspaceOperations : public testing::TestWithParam<Row> {};

// Success and failure are compared through one string: a value that reads is written back as JSON,
// one that fails gives its error text. A row expecting an error therefore fails if the input is
// accepted, and the other way round, without a separate flag for which was meant.
TEST_P(WorkspaceOperations, Outcome) { check(GetParam()); }

// In an array the first element is the tag and the rest are the members by position. What is wrong
// with an index decides the message: 26 is a whole number past the last variant and gives an
// invalid value with the bound, while -1 and 1.5 are no index at all and give an invalid type. A
// bare 26 does not get as far as a tag, because the operation must be an object or an array. An
// empty array does, and is reported as lacking its tag just like an object without one.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, WorkspaceOperations,
    testing::Values(
        // The tag anywhere among the keys; the body never sees it.
        Row{"tag_first", outcome<WorkspaceOperation>, kPush, Bw, kPush},
        Row{"tag_last", outcome<WorkspaceOperation>, R"({"cwd":"/w","type":"push"})", Bw, kPush},
        Row{"tag_between", outcome<WorkspaceOperation>,
            R"({"cwd":"/w","session_id":")" + kS + R"(","type":"captureTurn","turn_count":3})", Bw, kCaptureTurn},
        Row{"tag_last_text", outcome<WorkspaceOperation>, R"({"cwd":"/w","type":"push"})", Tw, kPush},
        Row{"tag_last_parsed", outcome<WorkspaceOperation>, R"({"cwd":"/w","type":"push"})", P_, kPush},
        Row{"unknown_keys_skipped", outcome<WorkspaceOperation>, op("push", R"("cwd":"/w","x":{"a":[1,{}]},"Cwd":1)"),
            Bw, kPush},
        Row{"array", outcome<WorkspaceOperation>, R"(["push","/w"])", Bw, kPush},
        Row{"array_text", outcome<WorkspaceOperation>, R"(["push","/w"])", Tw, kPush},
        // The tag by index, only from the buffered operation.
        Row{"index_14", outcome<WorkspaceOperation>, R"({"type":14,"cwd":"/w"})", Bw, kPush},
        Row{"index_25", outcome<WorkspaceOperation>, R"({"type":25,"cwd":"/w","source":"staged"})", Bw,
            op("collectReviewDiff", R"("cwd":"/w","source":"staged")")},
        Row{"index_in_array", outcome<WorkspaceOperation>, R"([14,"/w"])", Bw, kPush},
        Row{"index_26", outcome<WorkspaceOperation>, R"({"type":26,"cwd":"/w"})", Bw,
            "invalid value: integer `26`, expected variant index 0 <= i < 26"},
        Row{"index_bare_26", outcome<WorkspaceOperation>, R"(26)", Bw,
            "invalid type: integer `26`, expected internally tagged enum WorkspaceOperation"},
        Row{"index_text", outcome<WorkspaceOperation>, R"({"type":14,"cwd":"/w"})", Tw,
            "invalid type: integer `14`, expected variant identifier at line 1 column 10"},
        Row{"index_negative", outcome<WorkspaceOperation>, R"({"type":-1,"cwd":"/w"})", Bw,
            "invalid type: integer `-1`, expected variant identifier"},
        Row{"index_fraction", outcome<WorkspaceOperation>, R"({"type":1.5})", Bw,
            "invalid type: floating point `1.5`, expected variant identifier"},
        Row{"tag_true", outcome<WorkspaceOperation>, R"({"type":true})", Bw,
            "invalid type: boolean `true`, expected variant identifier"},
        Row{"tag_null", outcome<WorkspaceOperation>, R"({"type":null})", Bw,
            "invalid type: null, expected variant identifier"},
        Row{"tag_object", outcome<WorkspaceOperation>, R"({"type":{"push":null}})", Bw,
            "invalid type: map, expected variant identifier"},
        // Names match exactly; the error lists all 26 in index order.
        Row{"tag_capital", outcome<WorkspaceOperation>, op("Push", R"("cwd":"/w")"), Bw,
            "unknown variant `Push`, expected one of " + kTags},
        Row{"tag_underscores", outcome<WorkspaceOperation>, op("list_tree"), Bw,
            "unknown variant `list_tree`, expected one of " + kTags},
        // A second tag is a duplicate even when equal; a bad first tag fails
        // the moment it is met, before anything after it.
        Row{"tag_twice", outcome<WorkspaceOperation>, R"({"type":"push","cwd":"/w","type":"push"})", Bw,
            "duplicate field `type`"},
        Row{"tag_twice_first_unknown", outcome<WorkspaceOperation>, R"({"type":"nope","type":"push"})", Bw,
            "unknown variant `nope`, expected one of " + kTags},
        Row{"tag_twice_second_bad", outcome<WorkspaceOperation>, R"({"type":"push","type":99})", Bw,
            "duplicate field `type`"},
        Row{"bad_tag_before_bad_body", outcome<WorkspaceOperation>, R"({"type":30,"cwd":1})", Bw,
            "invalid value: integer `30`, expected variant index 0 <= i < 26"},
        Row{"no_tag", outcome<WorkspaceOperation>, R"({"cwd":"/w"})", Bw, "missing field `type`"},
        Row{"empty_array", outcome<WorkspaceOperation>, R"([])", Bw, "missing field `type`"},
        Row{"string", outcome<WorkspaceOperation>, R"("push")", Bw,
            "invalid type: string \"push\", expected internally tagged enum WorkspaceOperation"},
        Row{"boolean", outcome<WorkspaceOperation>, R"(false)", Bw,
            "invalid type: boolean `false`, expected internally tagged enum WorkspaceOperation"},
        Row{"null", outcome<WorkspaceOperation>, R"(null)", Bw,
            "invalid type: null, expected internally tagged enum WorkspaceOperation"}),
    RowName{});

// Absent optional members are written as null, but arrays can be stricter than objects about
// leaving them off. browseDirectory reads as an object without `path`, yet the array holding only
// the tag fails with length 0; discoverSlashCommands does accept an array without its last value.
// Lengths leave out the tag, so the three elements sent for writeTextFile count as 2 of 3. Too few
// and too many values have different messages. A bad value is reported as soon as it is read: a
// `root` of 7 fails before the missing `expanded_paths` is noticed.
INSTANTIATE_TEST_SUITE_P(
    FileBodies, WorkspaceOperations,
    testing::Values(
        Row{"list_tree", outcome<WorkspaceOperation>, op("listTree", R"("expanded_paths":["/r/a","b"],"root":"/r")"),
            Bw, op("listTree", R"("root":"/r","expanded_paths":["/r/a","b"])")},
        Row{"list_tree_empty_list", outcome<WorkspaceOperation>, op("listTree", R"("root":"","expanded_paths":[])"), Bw,
            op("listTree", R"("root":"","expanded_paths":[])")},
        Row{"list_tree_null_list", outcome<WorkspaceOperation>, op("listTree", R"("root":"/r","expanded_paths":null)"),
            Bw, "invalid type: null, expected a sequence"},
        Row{"list_tree_bad_element", outcome<WorkspaceOperation>,
            op("listTree", R"("root":"/r","expanded_paths":["/a",1])"), Bw,
            "invalid type: integer `1`, expected path string"},
        Row{"list_tree_root_number", outcome<WorkspaceOperation>, op("listTree", R"("root":7)"), Bw,
            "invalid type: integer `7`, expected path string"},
        Row{"list_tree_no_list", outcome<WorkspaceOperation>, op("listTree", R"("root":"/r")"), Bw,
            "missing field `expanded_paths`"},
        Row{"list_tree_array", outcome<WorkspaceOperation>, R"(["listTree","/r",["/r/a"]])", Bw,
            op("listTree", R"("root":"/r","expanded_paths":["/r/a"])")},
        Row{"browse_no_path", outcome<WorkspaceOperation>, op("browseDirectory"), Bw,
            op("browseDirectory", R"("path":null)")},
        Row{"browse_null_path", outcome<WorkspaceOperation>, op("browseDirectory", R"("path":null)"), Bw,
            op("browseDirectory", R"("path":null)")},
        Row{"browse_path", outcome<WorkspaceOperation>, op("browseDirectory", R"("path":"relative/../x")"), Bw,
            op("browseDirectory", R"("path":"relative/../x")")},
        Row{"browse_array_tag_only", outcome<WorkspaceOperation>, R"(["browseDirectory"])", Bw,
            "invalid length 0, expected struct variant WorkspaceOperation::BrowseDirectory with 1 element"},
        Row{"browse_array_null", outcome<WorkspaceOperation>, R"(["browseDirectory",null])", Bw,
            op("browseDirectory", R"("path":null)")},
        Row{"browse_array_surplus", outcome<WorkspaceOperation>, R"(["browseDirectory",null,1])", Bw,
            "invalid length 2, expected 1 element in sequence"},
        // Nothing is checked while reading: the operation refuses what it
        // cannot use.
        Row{"read_text_file_escaping", outcome<WorkspaceOperation>,
            op("readTextFile", R"("root":"/r","relative_path":"../../etc/passwd")"), Bw,
            op("readTextFile", R"("root":"/r","relative_path":"../../etc/passwd")")},
        Row{"read_text_file_no_relative", outcome<WorkspaceOperation>, op("readTextFile", R"("root":"/r")"), Bw,
            "missing field `relative_path`"},
        Row{"write_text_file_empty", outcome<WorkspaceOperation>,
            op("writeTextFile", R"("root":"/r","relative_path":"a.txt","content":"")"), Bw,
            op("writeTextFile", R"("root":"/r","relative_path":"a.txt","content":"")")},
        Row{"write_text_file_no_content", outcome<WorkspaceOperation>,
            op("writeTextFile", R"("root":"/r","relative_path":"a.txt")"), Bw, "missing field `content`"},
        Row{"write_text_file_short_array", outcome<WorkspaceOperation>, R"(["writeTextFile","/r","a"])", Bw,
            "invalid length 2, expected struct variant WorkspaceOperation::WriteTextFile with 3 elements"},
        Row{"list_project_files_max", outcome<WorkspaceOperation>,
            op("listProjectFiles", R"("root":"/r","cap":18446744073709551615)"), Bw,
            op("listProjectFiles", R"("root":"/r","cap":18446744073709551615)")},
        Row{"list_project_files_negative", outcome<WorkspaceOperation>, op("listProjectFiles", R"("root":"/r","cap":-1)"),
            Bw, usize_value("integer `-1`")},
        Row{"list_project_files_fraction", outcome<WorkspaceOperation>,
            op("listProjectFiles", R"("root":"/r","cap":2.5)"), Bw, usize_type("floating point `2.5`")},
        Row{"list_project_files_string", outcome<WorkspaceOperation>,
            op("listProjectFiles", R"("root":"/r","cap":"5")"), Bw, usize_type("string \"5\"")},
        Row{"slash_array_without_override", outcome<WorkspaceOperation>, R"(["discoverSlashCommands","codex","/p"])",
            Bw, op("discoverSlashCommands", R"("provider":"codex","project_root":"/p","binary_override":null)")},
        Row{"slash_array_with_override", outcome<WorkspaceOperation>,
            R"(["discoverSlashCommands","claude","/p","/opt/claude"])", Bw,
            op("discoverSlashCommands", R"("provider":"claude","project_root":"/p","binary_override":"/opt/claude")")},
        Row{"slash_array_short", outcome<WorkspaceOperation>, R"(["discoverSlashCommands","codex"])", Bw,
            "invalid length 1, expected struct variant WorkspaceOperation::DiscoverSlashCommands with 3 elements"},
        Row{"slash_provider_map", outcome<WorkspaceOperation>,
            op("discoverSlashCommands", R"("provider":{"openCode":{}},"project_root":"/p","binary_override":null)"), Bw,
            op("discoverSlashCommands", R"("provider":"openCode","project_root":"/p","binary_override":null)")},
        Row{"slash_provider_unknown", outcome<WorkspaceOperation>,
            op("discoverSlashCommands", R"("provider":"deepseek","project_root":"/p")"), Bw,
            "unknown variant `deepseek`, expected one of " + kKinds},
        Row{"slash_provider_number", outcome<WorkspaceOperation>,
            op("discoverSlashCommands", R"("provider":2,"project_root":"/p")"), Bw,
            "invalid type: integer `2`, expected string or map"},
        Row{"slash_override_path_kind", outcome<WorkspaceOperation>,
            op("discoverSlashCommands", R"("provider":"pi","project_root":"/p","binary_override":false)"), Bw,
            "invalid type: boolean `false`, expected a string"},
        Row{"projectless_no_prompt", outcome<WorkspaceOperation>, op("createProjectlessWorkspace"), Bw,
            op("createProjectlessWorkspace", R"("prompt":null)")},
        Row{"projectless_prompt", outcome<WorkspaceOperation>, R"(["createProjectlessWorkspace","fix the build"])", Bw,
            op("createProjectlessWorkspace", R"("prompt":"fix the build")")},
        Row{"projectless_array_tag_only", outcome<WorkspaceOperation>, R"(["createProjectlessWorkspace"])", Bw,
            "invalid length 0, expected struct variant WorkspaceOperation::CreateProjectlessWorkspace with 1 element"},
        Row{"migrate_projectless", outcome<WorkspaceOperation>, op("migrateProjectlessWorkspace", R"("path":"/old")"),
            Bw, op("migrateProjectlessWorkspace", R"("path":"/old")")},
        Row{"migrate_projectless_no_path", outcome<WorkspaceOperation>, op("migrateProjectlessWorkspace"), Bw,
            "missing field `path`"}),
    RowName{});

// Ends inside the object, after the comma that follows `prompt`, so a row completes it with
// `base_branch` and the closing brace. It cannot stand for input without `base_branch`, since the
// comma would be left dangling; `worktree_no_base` builds that input with op() and uses this for
// the expected text, where the member appears as null. The empty prompt comes back as an empty
// string, not as null.
const std::string kWorktree = open_op("createWorktree", R"("project_path":"/p","project_id":")" + kT +
                                                       R"(","session_id":")" + kS + R"(","prompt":"",)");

// Ids may come in braces, in upper case or behind `urn:uuid:`, and are written in lower case with
// hyphens. `base_branch` may be absent from an object but not from the array, where four values
// are refused. Missing members are looked for after the object has been read through, so the
// repeated `message` is reported although `include_unstaged` is missing too, and the bad project
// id although there is no session id. The key `includeUnstaged` is an unknown one and is skipped,
// so the message is about the missing `include_unstaged`.
INSTANTIATE_TEST_SUITE_P(
    GitBodies, WorkspaceOperations,
    testing::Values(
        Row{"inspect_branches", outcome<WorkspaceOperation>, R"(["inspectBranches","/w"])", Bw,
            op("inspectBranches", R"("cwd":"/w")")},
        Row{"inspect_branches_no_cwd", outcome<WorkspaceOperation>, op("inspectBranches"), Bw, "missing field `cwd`"},
        // Branch names arrive as sent, even one that looks like an option.
        Row{"checkout_option_like", outcome<WorkspaceOperation>,
            op("checkoutBranch", R"("cwd":"/w","branch":"--orphan","create":true)"), Bw,
            op("checkoutBranch", R"("cwd":"/w","branch":"--orphan","create":true)")},
        Row{"checkout_create_text", outcome<WorkspaceOperation>,
            op("checkoutBranch", R"("cwd":"/w","branch":"b","create":"true")"), Bw,
            "invalid type: string \"true\", expected a boolean"},
        Row{"checkout_create_null", outcome<WorkspaceOperation>,
            op("checkoutBranch", R"("cwd":"/w","branch":"b","create":null)"), Bw,
            "invalid type: null, expected a boolean"},
        Row{"checkout_no_create", outcome<WorkspaceOperation>, op("checkoutBranch", R"("cwd":"/w","branch":"b")"), Bw,
            "missing field `create`"},
        Row{"worktree", outcome<WorkspaceOperation>, kWorktree + R"("base_branch":"main"})", Bw,
            kWorktree + R"("base_branch":"main"})"},
        Row{"worktree_no_base", outcome<WorkspaceOperation>,
            op("createWorktree", R"("project_path":"/p","project_id":")" + kT + R"(","session_id":")" + kS +
                                     R"(","prompt":"")"),
            Bw, kWorktree + R"("base_branch":null})"},
        Row{"worktree_ids_in_other_forms", outcome<WorkspaceOperation>,
            R"(["createWorktree","/p","{0C2D4E6F-8A9B-4C1D-8E2F-3A4B5C6D7E8F}","urn:uuid:)" + kS + R"(","",null])", Bw,
            kWorktree + R"("base_branch":null})"},
        Row{"worktree_four_values", outcome<WorkspaceOperation>,
            R"(["createWorktree","/p",")" + kT + R"(",")" + kS + R"(",""])", Bw,
            "invalid length 4, expected struct variant WorkspaceOperation::CreateWorktree with 5 elements"},
        Row{"worktree_bad_uuid", outcome<WorkspaceOperation>,
            op("createWorktree", R"("project_path":"/p","project_id":"nope")"), Bw, "UUID parsing failed: ..."},
        Row{"worktree_uuid_number", outcome<WorkspaceOperation>,
            op("createWorktree", R"("project_path":"/p","project_id":7)"), Bw,
            "invalid type: integer `7`, expected a formatted UUID string"},
        Row{"worktree_no_prompt", outcome<WorkspaceOperation>,
            op("createWorktree", R"("project_path":"/p","project_id":")" + kT + R"(","session_id":")" + kS + "\""), Bw,
            "missing field `prompt`"},
        Row{"inspect_commit", outcome<WorkspaceOperation>, op("inspectCommit", R"("cwd":"/w")"), Bw,
            op("inspectCommit", R"("cwd":"/w")")},
        Row{"commit", outcome<WorkspaceOperation>,
            R"({"push":false,"include_unstaged":true,"message":"m","cwd":"/w","type":"commit"})", Bw, kCommit},
        Row{"commit_array", outcome<WorkspaceOperation>, R"(["commit","/w","m",true,false])", Bw, kCommit},
        Row{"commit_tag_only", outcome<WorkspaceOperation>, op("commit"), Bw, "missing field `cwd`"},
        Row{"commit_camel_case", outcome<WorkspaceOperation>,
            op("commit", R"("cwd":"/w","message":"m","includeUnstaged":true,"push":false)"), Bw,
            "missing field `include_unstaged`"},
        Row{"commit_flag_text", outcome<WorkspaceOperation>,
            op("commit", R"("cwd":"/w","message":"m","include_unstaged":"true","push":false)"), Bw,
            "invalid type: string \"true\", expected a boolean"},
        Row{"commit_message_twice", outcome<WorkspaceOperation>,
            op("commit", R"("cwd":"/w","message":"m","message":"n")"), Bw, "duplicate field `message`"},
        Row{"push_no_cwd", outcome<WorkspaceOperation>, op("push", R"("path":"/w")"), Bw, "missing field `cwd`"}),
    RowName{});

// All four keys appear in the written form, with null for the two optional ones. That makes it the
// expected text for input that leaves them out as well as for input that sends the nulls.
const std::string kInvocation = R"({"provider":"codex","binary":"/bin/codex","model":null,"reasoning_effort":null})";
// Stops right after the colon of `invocation`, so a row supplies the value and then a brace for
// the operation. An input ending in two braces closes first the invocation and then the operation;
// the rows with an array or a string end in a single one.
const std::string kGenerate = open_op("generateCommitMessage", R"("cwd":"/w","include_unstaged":false,"invocation":)");

// As an object the invocation may omit `model` and `reasoning_effort`; as an array it needs all
// four values, so ["grok","/g","m"] fails with length 3. Five values fail with the wording for a
// surplus, which names no struct. The expected types are told apart in the messages: `binary`
// wants a path string, `model` a string. The provider is held to the list of names, and a string
// in place of the whole record is refused, even one that names a provider.
INSTANTIATE_TEST_SUITE_P(
    Invocation, WorkspaceOperations,
    testing::Values(
        Row{"without_optionals", outcome<WorkspaceOperation>, kGenerate + R"({"binary":"/bin/codex","provider":"codex"}})",
            Bw, kGenerate + kInvocation + "}"},
        Row{"optionals_null", outcome<WorkspaceOperation>, kGenerate + kInvocation + "}", Bw,
            kGenerate + kInvocation + "}"},
        // Any effort text is passed on unchanged.
        Row{"four_values", outcome<WorkspaceOperation>, kGenerate + R"(["grok","/g","m","ultra-max"]})", Bw,
            kGenerate + R"({"provider":"grok","binary":"/g","model":"m","reasoning_effort":"ultra-max"}})"},
        Row{"three_values", outcome<WorkspaceOperation>, kGenerate + R"(["grok","/g","m"]})", Bw,
            "invalid length 3, expected struct AgentInvocation with 4 elements"},
        Row{"five_values", outcome<WorkspaceOperation>, kGenerate + R"(["grok","/g",null,null,1]})", Bw,
            "invalid length 5, expected 4 elements in sequence"},
        Row{"no_binary", outcome<WorkspaceOperation>, kGenerate + R"({"provider":"codex"}})", Bw,
            "missing field `binary`"},
        Row{"binary_number", outcome<WorkspaceOperation>, kGenerate + R"({"provider":"codex","binary":1}})", Bw,
            "invalid type: integer `1`, expected path string"},
        Row{"model_number", outcome<WorkspaceOperation>,
            kGenerate + R"({"provider":"codex","binary":"b","model":1}})", Bw,
            "invalid type: integer `1`, expected a string"},
        Row{"provider_unknown", outcome<WorkspaceOperation>, kGenerate + R"({"provider":"gpt","binary":"b"}})", Bw,
            "unknown variant `gpt`, expected one of " + kKinds},
        Row{"not_a_record", outcome<WorkspaceOperation>, kGenerate + R"("codex"})", Bw,
            "invalid type: string \"codex\", expected struct AgentInvocation"},
        Row{"missing", outcome<WorkspaceOperation>, op("generateCommitMessage", R"("cwd":"/w","include_unstaged":true)"),
            Bw, "missing field `invocation`"}),
    RowName{});

// Counts are plain integers up to 18446744073709551615. Reading does not compare them with each
// other: 5 retained against 3 previous is accepted. Key order and unknown keys leave no mark, so a
// `git_ref` sent with captureTurn or a `session_id` sent with hasRef is gone from the written
// form. A bad id is refused as it is read, ahead of the missing `cwd`, which is noticed at the
// end. An id of 32 hex digits without hyphens is accepted and written with them. Where several
// members are missing, the first in written order is named.
INSTANTIATE_TEST_SUITE_P(
    CheckpointBodies, WorkspaceOperations,
    testing::Values(
        Row{"capture_turn_reordered", outcome<WorkspaceOperation>,
            R"({"turn_count":3,"session_id":")" + kS + R"(","type":"captureTurn","cwd":"/w"})", Bw, kCaptureTurn},
        Row{"capture_turn_array", outcome<WorkspaceOperation>, R"(["captureTurn","/w",")" + kS + R"(",3])", Bw,
            kCaptureTurn},
        Row{"capture_turn_extra_key", outcome<WorkspaceOperation>,
            R"({"type":"captureTurn","git_ref":"refs/heads/main","cwd":"/w","session_id":")" + kS +
                R"(","turn_count":3})",
            Bw, kCaptureTurn},
        Row{"capture_turn_bare_hex", outcome<WorkspaceOperation>,
            op("captureTurn", R"("cwd":"/w","session_id":"5B1E2C1A0D6F4C3E9A8B1F2E3D4C5B6A","turn_count":3)"), Bw,
            kCaptureTurn},
        Row{"capture_turn_not_uuid_before_missing_cwd", outcome<WorkspaceOperation>,
            op("captureTurn", R"("session_id":"turn-7","turn_count":3)"), Bw, "UUID parsing failed: ..."},
        Row{"capture_turn_uuid_number", outcome<WorkspaceOperation>,
            op("captureTurn", R"("cwd":"/w","session_id":7,"turn_count":3)"), Bw,
            "invalid type: integer `7`, expected a formatted UUID string"},
        Row{"turn_count_negative", outcome<WorkspaceOperation>,
            op("captureTurn", R"("cwd":"/w","session_id":")" + kS + R"(","turn_count":-1)"), Bw,
            usize_value("integer `-1`")},
        Row{"turn_count_fraction", outcome<WorkspaceOperation>,
            op("captureTurn", R"("cwd":"/w","session_id":")" + kS + R"(","turn_count":1.5)"), Bw,
            usize_type("floating point `1.5`")},
        Row{"turn_count_exponent", outcome<WorkspaceOperation>,
            op("captureTurn", R"("cwd":"/w","session_id":")" + kS + R"(","turn_count":1e2)"), Bw,
            usize_type("floating point `100.0`")},
        Row{"turn_count_text", outcome<WorkspaceOperation>,
            op("captureTurn", R"("cwd":"/w","session_id":")" + kS + R"(","turn_count":"3")"), Bw,
            usize_type("string \"3\"")},
        Row{"turn_count_null", outcome<WorkspaceOperation>,
            op("captureTurn", R"("cwd":"/w","session_id":")" + kS + R"(","turn_count":null)"), Bw,
            usize_type("null")},
        Row{"turn_count_max", outcome<WorkspaceOperation>,
            R"(["captureTurnStart","/w",")" + kS + R"(",18446744073709551615])", Bw,
            op("captureTurnStart", R"("cwd":"/w","session_id":")" + kS + R"(","turn_count":18446744073709551615)")},
        Row{"turn_count_beyond", outcome<WorkspaceOperation>,
            R"(["captureTurnStart","/w",")" + kS + R"(",18446744073709551616])", Bw,
            usize_type("floating point `18446744073709552000.0`")},
        Row{"capture_turn_start_no_count", outcome<WorkspaceOperation>,
            op("captureTurnStart", R"("cwd":"/w","session_id":")" + kS + "\""), Bw, "missing field `turn_count`"},
        Row{"capture_turn_start_tag_only", outcome<WorkspaceOperation>, op("captureTurnStart"), Bw,
            "missing field `cwd`"},
        Row{"capture_turn_start_short", outcome<WorkspaceOperation>, R"(["captureTurnStart","/w",")" + kS + R"("])",
            Bw, "invalid length 2, expected struct variant WorkspaceOperation::CaptureTurnStart with 3 elements"},
        // Ref names are kept exactly as sent; what they may name is the
        // operation's to decide.
        Row{"capture_ref_empty", outcome<WorkspaceOperation>, op("captureRef", R"("cwd":"/w","git_ref":"")"), Bw,
            op("captureRef", R"("cwd":"/w","git_ref":"")")},
        Row{"capture_ref_branch", outcome<WorkspaceOperation>, R"(["captureRef","/w","refs/heads/main"])", Bw,
            op("captureRef", R"("cwd":"/w","git_ref":"refs/heads/main")")},
        Row{"capture_ref_null", outcome<WorkspaceOperation>, op("captureRef", R"("cwd":"/w","git_ref":null)"), Bw,
            "invalid type: null, expected a string"},
        Row{"restore_ref", outcome<WorkspaceOperation>, op("restoreRef", R"("git_ref":"-d","cwd":"/w")"), Bw,
            op("restoreRef", R"("cwd":"/w","git_ref":"-d")")},
        Row{"has_ref_extra_session", outcome<WorkspaceOperation>,
            op("hasRef", R"("cwd":"/w","session_id":")" + kS + R"(","git_ref":"HEAD")"), Bw,
            op("hasRef", R"("cwd":"/w","git_ref":"HEAD")")},
        Row{"has_ref_short", outcome<WorkspaceOperation>, R"(["hasRef","/w"])", Bw,
            "invalid length 1, expected struct variant WorkspaceOperation::HasRef with 2 elements"},
        Row{"session_turn_refs", outcome<WorkspaceOperation>, R"(["sessionTurnRefs","/w",")" + kS + R"("])", Bw,
            op("sessionTurnRefs", R"("cwd":"/w","session_id":")" + kS + "\"")},
        Row{"delete_ref", outcome<WorkspaceOperation>, R"(["deleteRef","/w","refs/orvo/x"])", Bw,
            op("deleteRef", R"("cwd":"/w","git_ref":"refs/orvo/x")")},
        Row{"delete_ref_no_ref", outcome<WorkspaceOperation>, op("deleteRef", R"("cwd":"/w")"), Bw,
            "missing field `git_ref`"},
        Row{"delete_after_retained_above", outcome<WorkspaceOperation>,
            R"(["deleteTurnRefsAfter","/w",")" + kS + R"(",5,3])", Bw,
            op("deleteTurnRefsAfter",
               R"("cwd":"/w","session_id":")" + kS + R"(","retained_turn_count":5,"previous_turn_count":3)")},
        Row{"delete_after_no_counts", outcome<WorkspaceOperation>,
            op("deleteTurnRefsAfter", R"("cwd":"/w","session_id":")" + kS + "\""), Bw,
            "missing field `retained_turn_count`"},
        Row{"delete_session_refs", outcome<WorkspaceOperation>,
            op("deleteSessionRefs", R"("session_id":")" + kS + R"(","cwd":"/w")"), Bw,
            op("deleteSessionRefs", R"("cwd":"/w","session_id":")" + kS + "\"")},
        Row{"copy_refs_cwd_only", outcome<WorkspaceOperation>, op("copySessionRefs", R"("cwd":"/w")"), Bw,
            "missing field `source_session_id`"},
        // Elements are taken in order: swapping the ids swaps the sessions.
        Row{"copy_refs_array", outcome<WorkspaceOperation>,
            R"(["copySessionRefs","/w",")" + kT + R"(",")" + kS + R"(",18446744073709551615])", Bw,
            op("copySessionRefs", R"("cwd":"/w","source_session_id":")" + kT + R"(","target_session_id":")" + kS +
                                      R"(","through_turn_count":18446744073709551615)")},
        Row{"copy_refs_three_values", outcome<WorkspaceOperation>,
            R"(["copySessionRefs","/w",")" + kS + R"(",")" + kT + R"("])", Bw,
            "invalid length 3, expected struct variant WorkspaceOperation::CopySessionRefs with 4 elements"},
        Row{"copy_refs_five_values", outcome<WorkspaceOperation>,
            R"(["copySessionRefs","/w",")" + kS + R"(",")" + kT + R"(",2,2])", Bw,
            "invalid length 5, expected 4 elements in sequence"},
        Row{"review_diff_array", outcome<WorkspaceOperation>, R"(["collectReviewDiff","/w",{"staged":{}}])", Bw,
            op("collectReviewDiff", R"("cwd":"/w","source":"staged")")},
        // From text the fault is found where the buffered reading finds it.
        Row{"review_diff_text_empty_object", outcome<WorkspaceOperation>,
            op("collectReviewDiff", R"("cwd":"/w","source":{"staged":{}})"), Tw,
            op("collectReviewDiff", R"("cwd":"/w","source":"staged")")},
        Row{"review_diff_text_last_turn_number", outcome<WorkspaceOperation>,
            op("collectReviewDiff", R"("cwd":"/w","source":{"lastTurn":5})"), Tw,
            "invalid type: integer `5`, expected struct variant"},
        Row{"review_diff_no_source", outcome<WorkspaceOperation>, op("collectReviewDiff", R"("cwd":"/w")"), Bw,
            "missing field `source`"},
        Row{"review_diff_bad_source", outcome<WorkspaceOperation>,
            op("collectReviewDiff", R"("cwd":"/w","source":"Staged")"), Bw,
            "unknown variant `Staged`, expected one of " + kSources}),
    RowName{});

// --- the review-diff source on its own ---

std::string last_turn(std::string_view session, std::string_view turn, std::string_view count) {
  // `count` is text and not a number, so the largest count goes into the JSON exactly as the row
  // spells it. Keys stand in the order the writer uses, which lets one call serve as input and as
  // expected text, as `last_turn_object` does with a count of 2. The two closing braces end the
  // record and then the outer object, whose single key is the variant's name.
  return R"({"lastTurn":{"session_id":")" + std::string(session) + R"(","turn_id":")" + std::string(turn) +
         R"(","turn_count":)" + std::string(count) + "}}";
}

// A source is given by name or as an object with exactly one key. For a variant without data the
// key may hold null or {}, but a 1 or a non-empty object is refused, and so are two keys, even
// when either would do alone. lastTurn is the reverse: the bare name, null and a number fail
// because its three values are required, in the array form too. `last_turn` is not a spelling of
// it and fails as an unknown variant.
INSTANTIATE_TEST_SUITE_P(
    ReviewDiffSources, WorkspaceOperations,
    testing::Values(
        // A unit variant: its name, or a one-key object holding null or {}.
        Row{"unit_name", outcome<ReviewDiffSource>, quoted("staged"), Bw, quoted("staged")},
        Row{"unit_null", outcome<ReviewDiffSource>, R"({"staged":null})", Bw, quoted("staged")},
        Row{"unit_empty_object", outcome<ReviewDiffSource>, R"({"staged":{}})", Bw, quoted("staged")},
        Row{"unit_every_name", outcome<ReviewDiffSource>, quoted("branch"), Bw, quoted("branch")},
        Row{"unit_integer", outcome<ReviewDiffSource>, R"({"uncommitted":1})", Bw,
            "invalid type: integer `1`, expected unit"},
        Row{"unit_non_empty_object", outcome<ReviewDiffSource>, R"({"uncommitted":{"a":1}})", Bw,
            "invalid type: map, expected unit"},
        Row{"unknown_name", outcome<ReviewDiffSource>, quoted("Staged"), Bw,
            "unknown variant `Staged`, expected one of " + kSources},
        Row{"unknown_key", outcome<ReviewDiffSource>, R"({"last_turn":{}})", Bw,
            "unknown variant `last_turn`, expected one of " + kSources},
        Row{"empty_object", outcome<ReviewDiffSource>, R"({})", Bw,
            "invalid value: map, expected map with a single key"},
        Row{"two_keys", outcome<ReviewDiffSource>, R"({"staged":null,"unstaged":null})", Bw,
            "invalid value: map, expected map with a single key"},
        Row{"null", outcome<ReviewDiffSource>, R"(null)", Bw, "invalid type: null, expected string or map"},
        Row{"number", outcome<ReviewDiffSource>, R"(3)", Bw, "invalid type: integer `3`, expected string or map"},
        Row{"array", outcome<ReviewDiffSource>, R"(["staged"])", Bw, "invalid type: sequence, expected string or map"},
        // lastTurn needs its record, as an object or three values.
        Row{"last_turn_bare", outcome<ReviewDiffSource>, quoted("lastTurn"), Bw,
            "invalid type: unit variant, expected struct variant"},
        Row{"last_turn_object", outcome<ReviewDiffSource>, last_turn(kS, kT, "2"), Bw, last_turn(kS, kT, "2")},
        Row{"last_turn_values", outcome<ReviewDiffSource>, R"({"lastTurn":[")" + kS + R"(",")" + kT + R"(",2]})", Bw,
            last_turn(kS, kT, "2")},
        Row{"last_turn_two_values", outcome<ReviewDiffSource>, R"({"lastTurn":[")" + kS + R"(",")" + kT + R"("]})", Bw,
            "invalid length 2, expected struct variant ReviewDiffSource::LastTurn with 3 elements"},
        Row{"last_turn_four_values", outcome<ReviewDiffSource>,
            R"({"lastTurn":[")" + kS + R"(",")" + kT + R"(",2,2]})", Bw,
            "invalid length 4, expected 3 elements in sequence"},
        Row{"last_turn_no_turn_id", outcome<ReviewDiffSource>,
            R"({"lastTurn":{"session_id":")" + kS + R"(","turn_count":2}})", Bw, "missing field `turn_id`"},
        Row{"last_turn_extra_key", outcome<ReviewDiffSource>,
            R"({"lastTurn":{"turn_count":0,"note":[1],"turn_id":")" + kT + R"(","session_id":")" + kS + R"("}})", Bw,
            last_turn(kS, kT, "0")},
        Row{"last_turn_negative", outcome<ReviewDiffSource>,
            R"({"lastTurn":{"session_id":")" + kS + R"(","turn_id":")" + kT + R"(","turn_count":-1}})", Bw,
            usize_value("integer `-1`")},
        Row{"last_turn_number", outcome<ReviewDiffSource>, R"({"lastTurn":5})", Bw,
            "invalid type: integer `5`, expected struct variant"},
        Row{"last_turn_null", outcome<ReviewDiffSource>, R"({"lastTurn":null})", Bw,
            "invalid type: null, expected struct variant"},
        // Ids in upper case and keys in reverse order come back in the
        // written order and in lower case.
        Row{"last_turn_written_form", outcome<ReviewDiffSource>,
            R"({"lastTurn":{"turn_count":7,"turn_id":"0C2D4E6F-8A9B-4C1D-8E2F-3A4B5C6D7E8F",)"
            R"("session_id":"5B1E2C1A-0D6F-4C3E-9A8B-1F2E3D4C5B6A"}})",
            Bw, last_turn(kS, kT, "7")}),
    RowName{});

// Every written form reads back as the same source, from every source.
TEST(ReviewDiffSource, WritesUnitsAsNamesAndTheTurnAsOneKeyObject) {
  namespace s = review_diff_source;
  // One value for each of the six names in kSources. The count is the largest unsigned 64-bit
  // number, so a path through a signed integer or a double would alter it, and the session and
  // turn ids differ, so exchanging them would show. The alternatives without data have nothing to
  // write but their name, and the expected form is the plain string, not the one-key object that
  // reading also accepts.
  check_writes<ReviewDiffSource>({
      {s::LastTurn{*Uuid::parse(kS), *Uuid::parse(kT), 18446744073709551615u},
       last_turn(kS, kT, "18446744073709551615")},
      {s::Uncommitted{}, quoted("uncommitted")},
      {s::Unstaged{}, quoted("unstaged")},
      {s::Staged{}, quoted("staged")},
      {s::Committed{}, quoted("committed")},
      {s::Branch{}, quoted("branch")},
  });
}

}  // namespace
}  // namespace orvo::protocol
