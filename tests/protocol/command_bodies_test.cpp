// The bodies of the settings, catalogue, task-state, blob, fork, workspace
// and terminal commands: command JSON -> the command written back, or the
// exact error. Commands are read from the buffered request throughout.

#include <gtest/gtest.h>

#include <string>

#include "protocol/client_message.hpp"
#include "protocol/computer_permissions.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// The reader used by the rows of the first three suites. Its errors carry no line and column, so
// those rows expect the bare message; the computer target rows name From::text instead and expect
// a position.
const auto B_ = From::buffered;

// A macro rather than a constant, because it is spliced between raw string literals and only
// literals are joined by the compiler. It is in lower case with hyphens and no braces, the form in
// which ids are written back, so it can stand in the input and in the expected output alike.
#define ID "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"
// Serves both as the project_id inside TASK and as the id inside PROJECT_JSON, so the filled
// saveTaskState row saves a session together with the project it refers to. Changing it in one
// place keeps the two in step.
#define PROJECT "a1b2c3d4-0000-4000-8000-00000000000f"
// The required keys of a stored task record.
#define TASK                                                                                                  \
  R"({"id":")" ID R"(","title":"t","project_id":")" PROJECT R"(","provider":"codex","runtime_mode":"ask",)" \
  R"("status":"idle","created_at":1,"updated_at":2})"
// Holds its keys in the order in which they are written, which lets the filled saveTaskState row
// use the same text as input and as expected output. Reordering the keys here would break the
// expectation, not the reading. The row that lacks created_at spells its project out by hand for
// that reason: this text is always complete.
#define PROJECT_JSON R"({"id":")" PROJECT R"(","name":"p","path":"/w","created_at":5})"

// Builds the object form of a command, with the type key first. The members are pasted in as raw
// JSON text without escaping, so a caller passes complete key and value pairs, without the outer
// braces or a leading comma. For example, "rewindSessionToMessage" with "turnCount":1 gives
// {"type":"rewindSessionToMessage","turnCount":1}. Rows for the array form write their JSON out in
// full instead.
std::string cmd(std::string_view type, std::string_view members) {
  // The comma depends on the members: with none, the result must be
  // {"type":"probeComputerPermissions"}, since a comma before the closing brace is not valid JSON
  // and the row would then meet a syntax error instead of the missing prompt field. The
  // parentheses matter because + binds tighter than the conditional operator. The views are
  // converted to strings first so that they can be joined with +.
  return R"({"type":")" + std::string(type) + "\"" + (members.empty() ? "" : ",") + std::string(members) + "}";
}

// Holds no state of its own; it ties the suites below to one parameter type. A row carries all
// that differs: its name, the function that produces the outcome, the input, the reader and the
// expected text. Since the function is part of the row, commands and computer targets can share
// this fixture.
class CommandBodies : public testing::TestWithParam<Row> {};

// The single body behind all the rows. A row has one expected string for success and failure
// alike: written JSON starts with a brace, while the error messages are prose, so one cannot pass
// for the other. GoogleTest puts the suite prefix in front and the row name at the end, as in
// SettingsProbesUsageSkills/CommandBodies.Outcome/update_settings, which is how to find or filter
// a failing row.
TEST_P(CommandBodies, Outcome) { check(GetParam()); }

// Row names become test names, so they must be unique within a suite and use only letters, digits
// and underscores. An absent binaryOverride reads as null in the object form, but the array form
// needs every position: ["fetchPlanUsage","codex"] fails with length 1 of 3, as the type is not
// counted. The command may be an array, its settings may not. A window without a value is accepted
// as "thisMonth" or {"thisMonth":null} and written as the bare name; months needs a value.
// Trailing days stop at 4294967295, the largest u32.
INSTANTIATE_TEST_SUITE_P(
    SettingsProbesUsageSkills, CommandBodies,
    testing::Values(
        Row{"update_settings", outcome<Command>, cmd("updateSettings", R"("settings":{"computer_use_enabled":true})"),
            B_,
            R"({"type":"updateSettings","settings":{"computer_use_enabled":true,"computer_use_allowed_apps":[],)"
            R"("disabled_providers":[]}})"},
        Row{"update_settings_array_form", outcome<Command>, R"(["updateSettings",{}])", B_,
            R"({"type":"updateSettings","settings":{"computer_use_enabled":false,"computer_use_allowed_apps":[],)"
            R"("disabled_providers":[]}})"},
        Row{"settings_as_array", outcome<Command>, cmd("updateSettings", R"("settings":[false])"), B_,
            "invalid type: sequence, expected struct DaemonSettings"},
        Row{"probe_provider", outcome<Command>,
            cmd("probeProvider", R"("provider":"codex","discoverModels":true,"probeVersion":false)"), B_,
            R"({"type":"probeProvider","provider":"codex","binaryOverride":null,"discoverModels":true,)"
            R"("probeVersion":false})"},
        Row{"probe_provider_array_form", outcome<Command>, R"(["probeProvider","pi","/bin/pi",false,true])", B_,
            R"({"type":"probeProvider","provider":"pi","binaryOverride":"/bin/pi","discoverModels":false,)"
            R"("probeVersion":true})"},
        Row{"probe_provider_only_provider", outcome<Command>, R"({"type":"probeProvider","provider":"codex"})", B_,
            "missing field `discoverModels`"},
        Row{"probe_provider_flag_as_number", outcome<Command>,
            cmd("probeProvider", R"("provider":"codex","discoverModels":1,"probeVersion":false)"), B_,
            "invalid type: integer `1`, expected a boolean"},
        Row{"fetch_plan_usage_only_provider", outcome<Command>, cmd("fetchPlanUsage", R"("provider":"claude")"), B_,
            R"({"type":"fetchPlanUsage","provider":"claude","binaryOverride":null,"cliVersion":null})"},
        Row{"fetch_plan_usage_array_short", outcome<Command>, R"(["fetchPlanUsage","codex"])", B_,
            "invalid length 1, expected struct variant Command::FetchPlanUsage with 3 elements"},
        Row{"fetch_plan_usage_array_nulls", outcome<Command>, R"(["fetchPlanUsage","codex",null,null])", B_,
            R"({"type":"fetchPlanUsage","provider":"codex","binaryOverride":null,"cliVersion":null})"},
        Row{"fetch_plan_usage_wrong_case", outcome<Command>, cmd("fetchPlanUsage", R"("provider":"Claude")"), B_,
            "unknown variant `Claude`, expected one of ..."},
        Row{"probe_permissions", outcome<Command>, R"(["probeComputerPermissions",true])", B_,
            R"({"type":"probeComputerPermissions","prompt":true})"},
        Row{"probe_permissions_null", outcome<Command>, cmd("probeComputerPermissions", R"("prompt":null)"), B_,
            "invalid type: null, expected a boolean"},
        Row{"probe_permissions_missing", outcome<Command>, cmd("probeComputerPermissions", ""), B_,
            "missing field `prompt`"},
        Row{"usage_this_month", outcome<Command>,
            cmd("loadUsageHistory", R"("window":"thisMonth","projectRoots":["/a"])"), B_,
            R"({"type":"loadUsageHistory","window":"thisMonth","projectRoots":["/a"]})"},
        Row{"usage_this_month_null_payload", outcome<Command>,
            R"(["loadUsageHistory",{"thisMonth":null},[]])", B_,
            R"({"type":"loadUsageHistory","window":"thisMonth","projectRoots":[]})"},
        Row{"usage_trailing_days", outcome<Command>,
            cmd("loadUsageHistory", R"("window":{"trailingDays":4294967295},"projectRoots":[])"), B_,
            R"({"type":"loadUsageHistory","window":{"trailingDays":4294967295},"projectRoots":[]})"},
        Row{"usage_trailing_days_too_many", outcome<Command>,
            cmd("loadUsageHistory", R"("window":{"trailingDays":4294967296},"projectRoots":[])"), B_,
            "invalid value: integer `4294967296`, expected u32"},
        Row{"usage_months_bare", outcome<Command>, cmd("loadUsageHistory", R"("window":"months","projectRoots":[])"),
            B_, "invalid type: unit variant, expected newtype variant"},
        Row{"usage_unit_with_value", outcome<Command>,
            cmd("loadUsageHistory", R"("window":{"lastMonth":1},"projectRoots":[])"), B_,
            "invalid type: integer `1`, expected unit"},
        Row{"usage_window_number", outcome<Command>, cmd("loadUsageHistory", R"("window":2,"projectRoots":[])"), B_,
            "invalid type: integer `2`, expected string or map"},
        Row{"usage_window_two_keys", outcome<Command>,
            cmd("loadUsageHistory", R"("window":{"months":1,"trailingDays":2},"projectRoots":[])"), B_,
            "invalid value: map, expected map with a single key"},
        Row{"usage_window_unknown", outcome<Command>, cmd("loadUsageHistory", R"("window":"today","projectRoots":[])"),
            B_, "unknown variant `today`, expected one of `trailingDays`, `months`, `thisMonth`, `lastMonth`"},
        Row{"usage_without_roots", outcome<Command>, cmd("loadUsageHistory", R"("window":"lastMonth")"), B_,
            "missing field `projectRoots`"},
        Row{"load_skills", outcome<Command>, cmd("loadSkills", R"("projects":[["app","/w/app"]])"), B_,
            R"({"type":"loadSkills","projects":[["app","/w/app"]]})"},
        Row{"load_skills_pair_short", outcome<Command>, cmd("loadSkills", R"("projects":[["app"]])"), B_,
            "invalid length 1, expected a tuple of size 2"},
        Row{"load_skills_pair_long", outcome<Command>, cmd("loadSkills", R"("projects":[["app","/w","x"]])"), B_,
            "invalid length 3, expected 2 elements in sequence"},
        Row{"load_skills_pair_object", outcome<Command>, cmd("loadSkills", R"("projects":[{"a":"app","b":"/w"}])"),
            B_, "invalid type: map, expected a tuple of size 2"},
        Row{"set_skills_enabled", outcome<Command>, R"(["setSkillsEnabled",[],false])", B_,
            R"({"type":"setSkillsEnabled","dirs":[],"enabled":false})"},
        Row{"set_skills_without_enabled", outcome<Command>, cmd("setSkillsEnabled", R"("dirs":["/s"])"), B_,
            "missing field `enabled`"},
        Row{"trash_skills", outcome<Command>, cmd("trashSkills", R"("dirs":["/s/a","/s/b"])"), B_,
            R"({"type":"trashSkills","dirs":["/s/a","/s/b"]})"},
        Row{"trash_skills_dirs_text", outcome<Command>, cmd("trashSkills", R"("dirs":"/s")"), B_,
            "invalid type: string \"/s\", expected a sequence"},
        Row{"trash_skills_dir_number", outcome<Command>, cmd("trashSkills", R"("dirs":["/s",1])"), B_,
            "invalid type: integer `1`, expected path string"},
        Row{"usage_root_null", outcome<Command>, cmd("loadUsageHistory", R"("window":"lastMonth","projectRoots":[null])"),
            B_, "invalid type: null, expected path string"}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// Ids are accepted in braces and upper case but written back plain and in lower case. A blank
// query and a limit of 0 pass unchanged, so reading does not judge them. storeBlob decodes
// strictly: AAF= fails because F is 000101 and its two unused low bits must be zero; 70 is the
// character code of F. An upload entry's dataBase64 stays text, which is why the unpadded AA comes
// back as it was. The key is data_base64 for a file but dataBase64 for a directory entry, and the
// wrong spelling counts as missing.
INSTANTIATE_TEST_SUITE_P(
    TaskStateDraftsBlobs, CommandBodies,
    testing::Values(
        Row{"save_task_state_empty", outcome<Command>,
            cmd("saveTaskState", R"("projects":[],"liveSessionIds":[],"sessions":[])"), B_,
            R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[]})"},
        Row{"save_task_state_filled", outcome<Command>,
            cmd("saveTaskState", R"("projects":[)" PROJECT_JSON R"(],"liveSessionIds":["{)" ID R"(}"],"sessions":[)" TASK
                                 "]"),
            B_,
            R"({"type":"saveTaskState","projects":[)" PROJECT_JSON R"(],"liveSessionIds":[")" ID
            R"("],"sessions":[{"id":")" ID R"(",...)"},
        Row{"save_task_state_without_live_ids", outcome<Command>, cmd("saveTaskState", R"("projects":[],"sessions":[])"),
            B_, "missing field `liveSessionIds`"},
        Row{"save_task_state_live_id_not_uuid", outcome<Command>,
            cmd("saveTaskState", R"("projects":[],"liveSessionIds":["nope"],"sessions":[])"), B_,
            "UUID parsing failed: invalid character: ..."},
        Row{"save_task_state_array_short", outcome<Command>, R"(["saveTaskState",[],[]])", B_,
            "invalid length 2, expected struct variant Command::SaveTaskState with 3 elements"},
        Row{"save_task_state_projects_object", outcome<Command>,
            cmd("saveTaskState", R"("projects":{},"liveSessionIds":[],"sessions":[])"), B_,
            "invalid type: map, expected a sequence"},
        Row{"project_without_created_at", outcome<Command>,
            cmd("saveTaskState", R"("projects":[{"id":")" PROJECT R"(","name":"p","path":"/w"}],)"
                                 R"("liveSessionIds":[],"sessions":[])"),
            B_, "missing field `created_at`"},
        Row{"project_as_string", outcome<Command>,
            cmd("saveTaskState", R"("projects":["p"],"liveSessionIds":[],"sessions":[])"), B_,
            "invalid type: string \"p\", expected struct Project"},
        Row{"session_missing_key", outcome<Command>,
            cmd("saveTaskState", R"("projects":[],"liveSessionIds":[],"sessions":[{"id":")" ID R"("}])"), B_,
            "missing field `title`"},
        Row{"hydrate_braced_upper", outcome<Command>,
            cmd("hydrateSession", R"("sessionId":"{0F6B6AD6-8C3E-4B8E-9A3C-2F7F0A2A7C11}")"), B_,
            R"({"type":"hydrateSession","sessionId":")" ID R"("})"},
        Row{"hydrate_number", outcome<Command>, cmd("hydrateSession", R"("sessionId":7)"), B_,
            "invalid type: integer `7`, expected a formatted UUID string"},
        Row{"search_limit_zero", outcome<Command>, R"(["searchSessionMessages","  ",0])", B_,
            R"({"type":"searchSessionMessages","query":"  ","limit":0})"},
        Row{"search_limit_negative", outcome<Command>, cmd("searchSessionMessages", R"("query":"q","limit":-1)"), B_,
            "invalid value: integer `-1`, expected u64"},
        Row{"search_limit_float", outcome<Command>, cmd("searchSessionMessages", R"("query":"q","limit":10.0)"), B_,
            "invalid type: floating point `10.0`, expected u64"},
        Row{"save_drafts_empty", outcome<Command>, cmd("saveComposerDrafts", R"("drafts":{},"generation":3)"), B_,
            R"({"type":"saveComposerDrafts","drafts":...)"},
        Row{"save_drafts_without_generation", outcome<Command>, cmd("saveComposerDrafts", R"("drafts":{})"), B_,
            "missing field `generation`"},
        Row{"draft_changes_empty", outcome<Command>, cmd("applyComposerDraftChanges", R"("changes":[])"), B_,
            R"({"type":"applyComposerDraftChanges","changes":[]})"},
        Row{"draft_changes_object", outcome<Command>, cmd("applyComposerDraftChanges", R"("changes":{})"), B_,
            "invalid type: map, expected a sequence"},
        Row{"store_blob", outcome<Command>, cmd("storeBlob", R"("mimeType":"image/png","bytes":"AAE=")"), B_,
            R"({"type":"storeBlob","mimeType":"image/png","bytes":"AAE="})"},
        Row{"store_blob_empty", outcome<Command>, R"(["storeBlob","text/plain",""])", B_,
            R"({"type":"storeBlob","mimeType":"text/plain","bytes":""})"},
        Row{"store_blob_last_symbol", outcome<Command>, cmd("storeBlob", R"("mimeType":"x","bytes":"AAF=")"), B_,
            "Invalid last symbol 70, offset 2."},
        Row{"store_blob_unpadded", outcome<Command>, cmd("storeBlob", R"("mimeType":"x","bytes":"AAE")"), B_,
            "Invalid input length: 3"},
        Row{"store_blob_space", outcome<Command>, cmd("storeBlob", R"("mimeType":"x","bytes":"AA E=")"), B_,
            "Invalid symbol 32, offset 2."},
        Row{"store_blob_numbers", outcome<Command>, cmd("storeBlob", R"("mimeType":"x","bytes":[0,1])"), B_,
            "invalid type: sequence, expected a string"},
        Row{"import_file", outcome<Command>,
            cmd("importAttachment", R"("name":"a.txt","upload":{"data_base64":"","kind":"file"})"), B_,
            R"({"type":"importAttachment","name":"a.txt","upload":{"kind":"file","data_base64":""}})"},
        Row{"import_directory", outcome<Command>,
            R"(["importAttachment","d",{"kind":"directory","entries":[{"relativePath":"a/b","dataBase64":"AA"}]}])",
            B_,
            R"({"type":"importAttachment","name":"d","upload":{"kind":"directory","entries":[{"relativePath":"a/b",)"
            R"("dataBase64":"AA"}]}})"},
        Row{"import_unknown_kind", outcome<Command>,
            cmd("importAttachment", R"("name":"d","upload":{"kind":"folder","entries":[]})"), B_,
            "unknown variant `folder`, expected `file` or `directory`"},
        Row{"import_file_camel_key", outcome<Command>,
            cmd("importAttachment", R"("name":"d","upload":{"kind":"file","dataBase64":"AA=="})"), B_,
            "missing field `data_base64`"},
        Row{"import_entry_number", outcome<Command>,
            cmd("importAttachment", R"("name":"d","upload":{"kind":"directory","entries":[1]})"), B_,
            "invalid type: integer `1`, expected struct AttachmentUploadEntry"},
        Row{"import_without_name", outcome<Command>,
            cmd("importAttachment", R"("upload":{"kind":"file","data_base64":""})"), B_, "missing field `name`"},
        Row{"import_path", outcome<Command>, R"(["importPathAttachment","/tmp/x"])", B_,
            R"({"type":"importPathAttachment","path":"/tmp/x"})"},
        Row{"read_blob_any_reference", outcome<Command>, cmd("readBlob", R"("reference":"nope")"), B_,
            R"({"type":"readBlob","reference":"nope"})"},
        Row{"read_attachment", outcome<Command>, R"(["readAttachment","orvo-attachment:1","a/b"])", B_,
            R"({"type":"readAttachment","reference":"orvo-attachment:1","path":"a/b"})"},
        Row{"read_attachment_without_path", outcome<Command>, cmd("readAttachment", R"("reference":"r")"), B_,
            "missing field `path`"}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// A fork request picks its variant by provider name or by index from zero in the order claude,
// amp, cursor, openCode, grok, so 4 is grok and 5 is out of range. codex is a provider elsewhere
// but has no variant here. The provider key may come last, as in fork_claude, where the unused cwd
// is dropped and the absent resume_at is written as null. ["claude","s"] reports length 1 because
// the provider is not counted. Terminal sizes are bounded only by u16: 0 and 65535 are accepted,
// 65536 is not.
INSTANTIATE_TEST_SUITE_P(
    ForksWorkspaceTerminals, CommandBodies,
    testing::Values(
        Row{"fork_from_response", outcome<Command>, R"(["forkSessionFromResponse",2])", B_,
            R"({"type":"forkSessionFromResponse","turnCount":2})"},
        Row{"rewind", outcome<Command>, cmd("rewindSessionToMessage", R"("turnCount":1)"), B_,
            R"({"type":"rewindSessionToMessage","turnCount":1})"},
        Row{"rewind_array_short", outcome<Command>, R"(["rewindSessionToMessage"])", B_,
            "invalid length 0, expected struct variant Command::RewindSessionToMessage with 1 element"},
        Row{"fork_claude", outcome<Command>,
            cmd("forkProviderSession",
                R"("request":{"session_id":"s","turn_count":2,"title":"t","cwd":"/ignored","provider":"claude"})"),
            B_,
            R"({"type":"forkProviderSession","request":{"provider":"claude","session_id":"s","resume_at":null,)"
            R"("turn_count":2,"title":"t"}})"},
        Row{"fork_amp", outcome<Command>,
            cmd("forkProviderSession",
                R"("request":{"provider":"amp","binary":"/b","cwd":"/w","thread_id":"T","turn_count":1})"),
            B_,
            R"({"type":"forkProviderSession","request":{"provider":"amp","binary":"/b","cwd":"/w","thread_id":"T",)"
            R"("fork_context":null,"turn_count":1}})"},
        Row{"fork_grok_by_index", outcome<Command>,
            cmd("forkProviderSession", R"("request":[4,"/b","/w","s",3])"), B_,
            R"({"type":"forkProviderSession","request":{"provider":"grok","binary":"/b","cwd":"/w","session_id":"s",)"
            R"("turn_count":3}})"},
        Row{"fork_cursor", outcome<Command>,
            cmd("forkProviderSession", R"("request":{"provider":"cursor","source":)" TASK R"(,"turn_count":0})"), B_,
            R"({"type":"forkProviderSession","request":{"provider":"cursor","source":{"id":")" ID R"(",...)"},
        Row{"fork_cursor_bad_source", outcome<Command>,
            cmd("forkProviderSession", R"("request":{"provider":"cursor","source":{},"turn_count":0})"), B_,
            "missing field `id`"},
        Row{"fork_codex", outcome<Command>, cmd("forkProviderSession", R"("request":{"provider":"codex"})"), B_,
            "unknown variant `codex`, expected one of `claude`, `amp`, `cursor`, `openCode`, `grok`"},
        Row{"fork_index_out_of_range", outcome<Command>, cmd("forkProviderSession", R"("request":{"provider":5})"),
            B_, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        Row{"fork_open_code_without_binary", outcome<Command>,
            cmd("forkProviderSession", R"("request":{"provider":"openCode","cwd":"/w","session_id":"s","turn_count":1})"),
            B_, "missing field `binary`"},
        Row{"fork_turn_count_negative", outcome<Command>,
            cmd("forkProviderSession", R"("request":{"provider":"claude","session_id":"s","turn_count":-1,"title":"t"})"),
            B_, "invalid value: integer `-1`, expected usize"},
        Row{"fork_request_string", outcome<Command>, cmd("forkProviderSession", R"("request":"claude")"), B_,
            "invalid type: string \"claude\", expected internally tagged enum ProviderSessionForkRequest"},
        Row{"fork_request_array_short", outcome<Command>, cmd("forkProviderSession", R"("request":["claude","s"])"),
            B_, "invalid length 1, expected struct variant ProviderSessionForkRequest::Claude with 4 elements"},
        Row{"workspace", outcome<Command>, cmd("workspace", R"("operation":{"type":"inspectBranches","cwd":"/w"})"),
            B_, R"({"type":"workspace","operation":{"type":"inspectBranches","cwd":"/w"}})"},
        Row{"workspace_bad_operation", outcome<Command>, R"(["workspace",{"type":"nope"}])", B_,
            "unknown variant `nope`, expected one of ..."},
        Row{"open_terminal", outcome<Command>, R"(["openTerminal","/w",80,65535])", B_,
            R"({"type":"openTerminal","cwd":"/w","cols":80,"rows":65535})"},
        Row{"open_terminal_cols_too_wide", outcome<Command>, cmd("openTerminal", R"("cwd":"/w","cols":65536,"rows":1)"),
            B_, "invalid value: integer `65536`, expected u16"},
        Row{"open_terminal_rows_float", outcome<Command>, cmd("openTerminal", R"("cwd":"/w","cols":1,"rows":2.0)"),
            B_, "invalid type: floating point `2.0`, expected u16"},
        Row{"open_terminal_array_short", outcome<Command>, R"(["openTerminal","/w",80])", B_,
            "invalid length 2, expected struct variant Command::OpenTerminal with 3 elements"},
        Row{"write_terminal", outcome<Command>, cmd("writeTerminal", R"("data":"bHM=")"), B_,
            R"({"type":"writeTerminal","data":"bHM="})"},
        Row{"write_terminal_bad_base64", outcome<Command>, cmd("writeTerminal", R"("data":"bHM")"), B_,
            "Invalid input length: 3"},
        Row{"resize_terminal", outcome<Command>, R"(["resizeTerminal",0,0])", B_,
            R"({"type":"resizeTerminal","cols":0,"rows":0})"},
        Row{"resize_terminal_negative", outcome<Command>, cmd("resizeTerminal", R"("cols":-1,"rows":0)"), B_,
            "invalid value: integer `-1`, expected u16"},
        Row{"resize_terminal_surplus", outcome<Command>, R"(["resizeTerminal",1,2,3])", B_,
            "invalid length 3, expected 2 elements in sequence"}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// The Computer Use target of a preview: read from the preview file's text,
// written as events carry it (no "teamId" when there is none).
#define TARGET_TAIL R"("appName":"A","windowTitle":"w","width":1280,"height":800})"
// An absent and a null teamId give the same output without the key, unlike the optional command
// fields above, which are written as null. The shared tail includes the closing brace, so a row
// must put its own keys before it and end its prefix with a comma; the fraction row needs another
// width and writes its text in full. The windowId rows sit on both sides of the u32 limit,
// 4294967295 and 4294967296. For null the position is exact: column 4, the last letter of the
// word.
INSTANTIATE_TEST_SUITE_P(
    ComputerTargets, CommandBodies,
    testing::Values(
        Row{"target_without_team", outcome<ComputerTarget>, R"({"windowId":4294967295,"bundleId":"b",)" TARGET_TAIL,
            From::text,
            R"({"windowId":4294967295,"bundleId":"b","appName":"A","windowTitle":"w","width":1280,"height":800})"},
        Row{"target_team_null", outcome<ComputerTarget>, R"({"windowId":1,"bundleId":"b","teamId":null,)" TARGET_TAIL,
            From::text,
            R"({"windowId":1,"bundleId":"b","appName":"A","windowTitle":"w","width":1280,"height":800})"},
        Row{"target_window_too_large", outcome<ComputerTarget>,
            R"({"windowId":4294967296,"bundleId":"b",)" TARGET_TAIL, From::text,
            "invalid value: integer `4294967296`, expected u32 at line 1 column ..."},
        Row{"target_width_fraction", outcome<ComputerTarget>,
            R"({"windowId":1,"bundleId":"b","appName":"A","windowTitle":"w","width":1280.5,"height":1})", From::text,
            "invalid type: floating point `1280.5`, expected u32 at line 1 column ..."},
        Row{"target_null", outcome<ComputerTarget>, "null", From::text,
            "invalid type: null, expected struct ComputerTarget at line 1 column 4"}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// The decoded bytes themselves, which the written form only shows re-encoded.
TEST(CommandBodies, Base64FieldsHoldRawBytes) {
  // Takes the same two steps as the buffered rows, but by hand: the text is parsed into a JSON
  // value first, then the command is read from that value. Calling value() on the parse result
  // relies on the literal being well-formed JSON; only the second step is under test, so only its
  // result is checked before use.
  auto blob = json::read_buffered<Command>(json::parse(R"({"type":"storeBlob","mimeType":"x","bytes":"AAE="})").value());
  // Must come before the dereference below; on failure it ends the test and prints the reader's
  // message.
  ASSERT_TRUE(blob) << blob.error().message();
  // Taking the alternative with std::get also checks the command type, as it throws if the variant
  // holds another one. The symbols A, A, E stand for 0, 0, 4, in bits 000000 000000 000100. The
  // first sixteen bits give the bytes 0 and 1, and the last two are the unused zeros that the
  // padding accounts for. The parentheses around the vector keep its comma from splitting the
  // macro argument.
  EXPECT_EQ(std::get<command::StoreBlob>(*blob).bytes, (std::vector<std::uint8_t>{0, 1}));
  // Uses the array form, where the type comes first and the fields follow by position, so the
  // bytes are checked through both ways of reading a command.
  auto write = json::read_buffered<Command>(json::parse(R"(["writeTerminal","bHM="])").value());
  ASSERT_TRUE(write) << write.error().message();
  // The symbols b, H, M stand for 27, 7, 12, in bits 011011 000111 001100. Regrouped by eight they
  // are 01101100 and 01110011, the codes 108 and 115 of l and s, with two zero bits left over.
  EXPECT_EQ(std::get<command::WriteTerminal>(*write).data, (std::vector<std::uint8_t>{'l', 's'}));
}

}  // namespace
}  // namespace orvo::protocol

// A unity build compiles the next file in this unit: its macros end here.
#undef ID
#undef PROJECT
#undef TASK
#undef PROJECT_JSON
#undef TARGET_TAIL
