// The bodies of the commands that start a provider session or act on a
// running one, and the records they carry: command JSON -> the command
// written back, or the exact error text. Commands are read from the buffered
// request, so that is the source throughout.

#include <gtest/gtest.h>

#include "protocol/client_message.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// Kept short because every row of the tables below names its source.
const auto Bs = From::buffered;

// Puts the type first and pastes the members in as raw JSON text, with a comma only if there are
// any: ("steer", "") gives {"type":"steer"}. Nothing is escaped or checked, which is what lets
// rows repeat a key or give it a value of the wrong type.
std::string session_cmd(std::string_view type, std::string_view members) {
  return R"({"type":")" + std::string(type) + "\"" + (members.empty() ? "" : ",") + std::string(members) + "}";
}

// Start options with the six required keys, then `extra`.
std::string start_options(std::string_view extra = "") {
  // The extra text goes in just before the closing brace, so it must be empty or start with a
  // comma: ,"model":"" gives ..."computerUseEnabled":false,"model":""}. The result is the bare
  // options object, and callers put the "options" key or the array around it themselves.
  return R"({"provider":"codex","binary":"/usr/bin/codex","cwd":"/w","mode":"auto","interactionMode":"build",)"
         R"("computerUseEnabled":false)" +
         std::string(extra) + "}";
}
// The same options as written back: every key in declaration order.
std::string start_written(std::string_view model = "null", std::string_view cursor = "null") {
  // Both parameters are JSON texts, so a string has to bring its own quotes: R"("")" gives
  // "model":"", whereas an empty C++ string would leave the key without a value. The defaults show
  // that an optional key missing from the input is written back as null. The other four optional
  // values are fixed at null here, so a row that sets one needs its own expected text, as kTwelve
  // has.
  return R"({"type":"start","options":{"provider":"codex","binary":"/usr/bin/codex","cwd":"/w","mode":"auto",)"
         R"("interactionMode":"build","model":)" +
         std::string(model) +
         R"(,"reasoningEffort":null,"serviceTier":null,"contextWindow":null,"agentPreset":null,)"
         R"("computerUseEnabled":false,"providerCursor":)" +
         std::string(cursor) + "}}";
}

// The array form of the start options, with no keys: position alone decides the field, in the
// order provider, binary, cwd, mode, interactionMode, model, reasoningEffort, serviceTier,
// contextWindow, agentPreset, computerUseEnabled, providerCursor. A field added or moved in the
// record must be added or moved here too.
const std::string kTwelve = R"(["claude","/bin/claude","/w","plan","plan","m","high","fast","1m","p",true,{"provider":"claude"}])";
// An array read in is written back as an object with keys, so this text shows which field each
// position of kTwelve went to. The cursor holds nothing but a provider and still passes through as
// it came.
const std::string kTwelveWritten =
    R"({"type":"start","options":{"provider":"claude","binary":"/bin/claude","cwd":"/w","mode":"plan",)"
    R"("interactionMode":"plan","model":"m","reasoningEffort":"high","serviceTier":"fast","contextWindow":"1m",)"
    R"("agentPreset":"p","computerUseEnabled":true,"providerCursor":{"provider":"claude"}}})";

// Session options as written back; the optional values are JSON texts.
std::string options_written(std::string_view mode, std::string_view model = "null", std::string_view effort = "null",
                            std::string_view tier = "null", std::string_view window = "null") {
  // Unlike the other parameters, mode is plain text and gets its quotes here. So ("plan", R"("")")
  // gives "mode":"plan" and "model":"". interactionMode is always "build", so rows that use this
  // helper must send that value.
  return R"({"type":"applyOptions","options":{"mode":")" + std::string(mode) + R"(","interactionMode":"build","model":)" +
         std::string(model) + R"(,"reasoningEffort":)" + std::string(effort) + R"(,"serviceTier":)" +
         std::string(tier) + R"(,"contextWindow":)" + std::string(window) + "}}";
}

// The key b stands before a, so a reader or writer that sorted the keys of the arguments would
// change the text and fail the rows that use it.
const std::string kTool = R"({"callId":"c","tool":"click","arguments":{"b":1,"a":[2]}})";

// An empty fixture that carries one Row as its parameter. The tables below are separate
// instantiations, so a row name has to be unique only within its table: array_forms is in both
// RespondUserInput and Goal, and model_twice in both Start and ApplyOptions.
class SessionCommands : public testing::TestWithParam<Row> {};

// Accepted and refused commands go through this one body. The last text of a row is what differs:
// it is a JSON object where the command is to be read and written back, and a bare message where
// reading must fail.
TEST_P(SessionCommands, Outcome) { check(GetParam()); }

// In array form the first element picks the command and is not counted: ["start"] has length 0,
// and ["start",options,1] has length 2. Too few and too many elements give differently worded
// errors. Faults met while reading come before missing keys, so a numeric contextWindow is
// reported though the required keys are absent too; of several missing keys the first declared is
// named, binary before mode. A repeated key is an error even if its first value was null.
// Provider, modes and cursor are kept as sent, so "Claude" and the cursor "abc" pass.
INSTANTIATE_TEST_SUITE_P(
    Start, SessionCommands,
    testing::Values(
        Row{"required_keys_only", outcome<Command>, session_cmd("start", "\"options\":" + start_options()), Bs,
            start_written()},
        Row{"by_index", outcome<Command>, R"({"type":1,"options":)" + start_options() + "}", Bs, start_written()},
        Row{"array_form", outcome<Command>, "[\"start\"," + start_options() + "]", Bs, start_written()},
        Row{"array_form_empty", outcome<Command>, R"(["start"])", Bs,
            "invalid length 0, expected struct variant Command::Start with 1 element"},
        Row{"array_form_surplus", outcome<Command>, "[\"start\"," + start_options() + ",1]", Bs,
            "invalid length 2, expected 1 element in sequence"},
        Row{"without_options", outcome<Command>, session_cmd("start", R"("sessionId":"x")"), Bs, "missing field `options`"},
        Row{"options_twice", outcome<Command>,
            session_cmd("start", "\"options\":" + start_options() + ",\"options\":" + start_options()), Bs,
            "duplicate field `options`"},
        Row{"options_not_a_record", outcome<Command>, session_cmd("start", R"("options":"codex")"), Bs,
            "invalid type: string \"codex\", expected struct WireDriverStartOptions"},
        Row{"options_null", outcome<Command>, session_cmd("start", R"("options":null)"), Bs,
            "invalid type: null, expected struct WireDriverStartOptions"},
        Row{"without_computer_use", outcome<Command>,
            session_cmd("start", R"("options":{"provider":"codex","binary":"b","cwd":"c","mode":"auto","interactionMode":"build"})"),
            Bs, "missing field `computerUseEnabled`"},
        Row{"computer_use_null", outcome<Command>,
            session_cmd("start", R"("options":{"computerUseEnabled":null})"), Bs, "invalid type: null, expected a boolean"},
        Row{"without_binary_and_mode", outcome<Command>,
            session_cmd("start", R"("options":{"provider":"codex","cwd":"c","interactionMode":"build","computerUseEnabled":true})"),
            Bs, "missing field `binary`"},
        Row{"bad_value_before_missing_keys", outcome<Command>, session_cmd("start", R"("options":{"contextWindow":200})"), Bs,
            "invalid type: integer `200`, expected a string"},
        Row{"binary_not_a_string", outcome<Command>, session_cmd("start", R"("options":{"binary":7})"), Bs,
            "invalid type: integer `7`, expected path string"},
        Row{"provider_and_modes_unchecked", outcome<Command>,
            session_cmd("start",
                R"("options":{"provider":"Claude","binary":"","cwd":"","mode":"x","interactionMode":"build ","computerUseEnabled":true})"),
            Bs,
            R"({"type":"start","options":{"provider":"Claude","binary":"","cwd":"","mode":"x","interactionMode":"build ",)"
            R"("model":null,"reasoningEffort":null,"serviceTier":null,"contextWindow":null,"agentPreset":null,)"
            R"("computerUseEnabled":true,"providerCursor":null}})"},
        Row{"cursor_null_is_absent", outcome<Command>,
            session_cmd("start", "\"options\":" + start_options(R"(,"providerCursor":null)")), Bs, start_written()},
        Row{"cursor_kept_unread", outcome<Command>,
            session_cmd("start", "\"options\":" + start_options(R"(,"providerCursor":"abc")")), Bs,
            start_written("null", R"("abc")")},
        Row{"cursor_object_kept_in_order", outcome<Command>,
            session_cmd("start", "\"options\":" + start_options(R"(,"providerCursor":{"sessionId":"s","provider":"pi","x":[1]})")),
            Bs, start_written("null", R"({"sessionId":"s","provider":"pi","x":[1]})")},
        Row{"empty_model_is_present", outcome<Command>, session_cmd("start", "\"options\":" + start_options(R"(,"model":"")")),
            Bs, start_written(R"("")")},
        Row{"unknown_key_skipped", outcome<Command>,
            session_cmd("start", "\"options\":" + start_options(R"(,"sessionId":{"a":[]})")), Bs, start_written()},
        Row{"model_twice", outcome<Command>,
            session_cmd("start", "\"options\":" + start_options(R"(,"model":null,"model":"m")")), Bs,
            "duplicate field `model`"},
        Row{"options_array_of_twelve", outcome<Command>, "[\"start\"," + kTwelve + "]", Bs, kTwelveWritten},
        Row{"options_array_of_eleven", outcome<Command>,
            R"(["start",["claude","/bin/claude","/w","plan","plan",null,null,null,null,null,true]])", Bs,
            "invalid length 11, expected struct WireDriverStartOptions with 12 elements"},
        Row{"options_array_of_thirteen", outcome<Command>,
            R"(["start",["claude","/bin/claude","/w","plan","plan",null,null,null,null,null,true,null,1]])", Bs,
            "invalid length 13, expected 12 elements in sequence"}),
    RowName{});

// A required key may still hold null: stopBackgroundWork accepts "key":null and writes it back,
// but fails if the key is missing. Output follows declaration order, so optionId sent before
// requestId comes back after it. For fork, 0 is accepted, while -3 is an invalid value rather than
// an invalid type, being an integer outside the range of usize. Key names are case-sensitive:
// turnstoremove is passed over as unknown, and the error is then the missing turnsToRemove.
INSTANTIATE_TEST_SUITE_P(
    TextAndCounts, SessionCommands,
    testing::Values(
        Row{"steer_array", outcome<Command>, R"(["steer","go on"])", Bs, R"({"type":"steer","prompt":"go on"})"},
        Row{"steer_without_prompt", outcome<Command>, session_cmd("steer", ""), Bs, "missing field `prompt`"},
        Row{"stop_key_null_is_a_value", outcome<Command>, session_cmd("stopBackgroundWork", R"("key":null,"controlId":"c")"),
            Bs, R"({"type":"stopBackgroundWork","key":null,"controlId":"c"})"},
        Row{"stop_key_object_kept", outcome<Command>,
            session_cmd("stopBackgroundWork", R"("controlId":"c","key":{"providerId":"p","kind":"process"})"), Bs,
            R"({"type":"stopBackgroundWork","key":{"providerId":"p","kind":"process"},"controlId":"c"})"},
        Row{"stop_without_key", outcome<Command>, session_cmd("stopBackgroundWork", R"("controlId":"c")"), Bs,
            "missing field `key`"},
        Row{"respond", outcome<Command>, session_cmd("respond", R"("optionId":"o","requestId":"r")"), Bs,
            R"({"type":"respond","requestId":"r","optionId":"o"})"},
        Row{"respond_array_surplus", outcome<Command>, R"(["respond","r","o","x"])", Bs,
            "invalid length 3, expected 2 elements in sequence"},
        Row{"fork_object", outcome<Command>, session_cmd("fork", R"("turnsToRemove":0)"), Bs,
            R"({"type":"fork","turnsToRemove":0})"},
        Row{"fork_negative", outcome<Command>, session_cmd("fork", R"("turnsToRemove":-3)"), Bs,
            "invalid value: integer `-3`, expected usize"},
        Row{"fork_key_case", outcome<Command>, session_cmd("fork", R"("turnstoremove":1)"), Bs,
            "missing field `turnsToRemove`"}),
    RowName{});

// Here the commands hold a list of records that hold lists themselves, and each level has its own
// checks. An empty list is valid at both levels, but null or an object in place of a list is not.
// One bad element fails the whole command, even after a good one, and the message does not say
// which element it was. Lengths count the array at fault: [["q"]] reports 1 for the element, which
// wants 2, while ["respondUserInput","r"] reports 1 for the command, its name not counted.
INSTANTIATE_TEST_SUITE_P(
    RespondUserInput, SessionCommands,
    testing::Values(
        Row{"answers", outcome<Command>,
            session_cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q1","answers":["a","b"]},{"x":1,"answers":[],"questionId":"q2"}])"),
            Bs,
            R"({"type":"respondUserInput","requestId":"r","answers":[{"questionId":"q1","answers":["a","b"]},{"questionId":"q2","answers":[]}]})"},
        Row{"no_answers", outcome<Command>, session_cmd("respondUserInput", R"("requestId":"r","answers":[])"), Bs,
            R"({"type":"respondUserInput","requestId":"r","answers":[]})"},
        Row{"answers_object", outcome<Command>,
            session_cmd("respondUserInput", R"("requestId":"r","answers":{"questionId":"q","answers":[]})"), Bs,
            "invalid type: map, expected a sequence"},
        Row{"answers_null", outcome<Command>, session_cmd("respondUserInput", R"("requestId":"r","answers":null)"), Bs,
            "invalid type: null, expected a sequence"},
        Row{"without_answers", outcome<Command>, session_cmd("respondUserInput", R"("requestId":"r")"), Bs,
            "missing field `answers`"},
        Row{"without_both", outcome<Command>, session_cmd("respondUserInput", ""), Bs, "missing field `requestId`"},
        Row{"element_not_a_record", outcome<Command>, session_cmd("respondUserInput", R"("requestId":"r","answers":["yes"])"),
            Bs, "invalid type: string \"yes\", expected struct UserInputAnswer"},
        Row{"element_answers_a_string", outcome<Command>,
            session_cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","answers":"yes"}])"), Bs,
            "invalid type: string \"yes\", expected a sequence"},
        Row{"element_answers_hold_a_number", outcome<Command>,
            session_cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","answers":["a",1]}])"), Bs,
            "invalid type: integer `1`, expected a string"},
        Row{"element_answers_hold_null", outcome<Command>,
            session_cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","answers":[null]}])"), Bs,
            "invalid type: null, expected a string"},
        Row{"element_without_question", outcome<Command>,
            session_cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","answers":[]},{"answers":[]}])"), Bs,
            "missing field `questionId`"},
        Row{"element_question_twice", outcome<Command>,
            session_cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","questionId":"q","answers":[]}])"),
            Bs, "duplicate field `questionId`"},
        Row{"array_forms", outcome<Command>, R"(["respondUserInput","r",[["q",["a"]]]])", Bs,
            R"({"type":"respondUserInput","requestId":"r","answers":[{"questionId":"q","answers":["a"]}]})"},
        Row{"element_array_short", outcome<Command>, R"(["respondUserInput","r",[["q"]]])", Bs,
            "invalid length 1, expected struct UserInputAnswer with 2 elements"},
        Row{"element_array_long", outcome<Command>, R"(["respondUserInput","r",[["q",[],1]]])", Bs,
            "invalid length 3, expected 2 elements in sequence"},
        Row{"command_array_short", outcome<Command>, R"(["respondUserInput","r"])", Bs,
            "invalid length 1, expected struct variant Command::RespondUserInput with 2 elements"}),
    RowName{});

// The operation is a union chosen by its kind key, which need not come first: the set row sends
// replace before it. Kind may be a number counted from zero in the order refresh, set, clear, so 2
// is clear, and the command itself is picked by 10; reordering the variants would break these
// rows. After "set" an array holds objective, status and replace. Only replace is required; the
// other two become null. Refresh ignores the other keys, even an objective of the wrong type. A
// bare string such as "clear" is not accepted as an operation.
INSTANTIATE_TEST_SUITE_P(
    Goal, SessionCommands,
    testing::Values(
        Row{"set", outcome<Command>, session_cmd("goal", R"("operation":{"replace":false,"kind":"set","objective":"ship"})"), Bs,
            R"({"type":"goal","operation":{"kind":"set","objective":"ship","status":null,"replace":false}})"},
        Row{"refresh_ignores_keys", outcome<Command>, session_cmd("goal", R"("operation":{"kind":"refresh","objective":1})"), Bs,
            R"({"type":"goal","operation":{"kind":"refresh"}})"},
        Row{"array_forms", outcome<Command>, R"([10,["set",null,"paused",true]])", Bs,
            R"({"type":"goal","operation":{"kind":"set","objective":null,"status":"paused","replace":true}})"},
        Row{"clear_by_index", outcome<Command>, session_cmd("goal", R"("operation":{"kind":2})"), Bs,
            R"({"type":"goal","operation":{"kind":"clear"}})"},
        Row{"set_without_replace", outcome<Command>, session_cmd("goal", R"("operation":{"kind":"set","objective":"o"})"), Bs,
            "missing field `replace`"},
        Row{"kind_capitalised", outcome<Command>, session_cmd("goal", R"("operation":{"kind":"Set","replace":true})"), Bs,
            "unknown variant `Set`, expected one of `refresh`, `set`, `clear`"},
        Row{"operation_not_a_union", outcome<Command>, session_cmd("goal", R"("operation":"clear")"), Bs,
            "invalid type: string \"clear\", expected internally tagged enum GoalOperation"},
        Row{"without_operation", outcome<Command>, session_cmd("goal", R"("kind":"clear")"), Bs, "missing field `operation`"},
        Row{"operation_twice", outcome<Command>,
            session_cmd("goal", R"("operation":{"kind":"clear"},"operation":{"kind":"clear"})"), Bs,
            "duplicate field `operation`"},
        Row{"array_empty", outcome<Command>, R"(["goal"])", Bs,
            "invalid length 0, expected struct variant Command::Goal with 1 element"}),
    RowName{});

// The arguments may be any JSON value, null included, and are written back with their key order
// unchanged, but the key itself is required. Missing keys are named in the order callId, tool,
// arguments. A key that occurs twice is reported at once, even with callId and tool still missing.
// A rejection wraps the same request and adds a reason: with a faulty request sent ahead of a
// faulty reason, the request's error is the one returned. In reject_array_short the length is 1,
// because the whole request counts as one element whatever it holds.
INSTANTIATE_TEST_SUITE_P(
    ComputerTools, SessionCommands,
    testing::Values(
        Row{"run", outcome<Command>, session_cmd("runComputerTool", "\"request\":" + kTool), Bs,
            R"({"type":"runComputerTool","request":{"callId":"c","tool":"click","arguments":{"b":1,"a":[2]}}})"},
        Row{"arguments_null_is_a_value", outcome<Command>,
            session_cmd("runComputerTool", R"("request":{"arguments":null,"tool":"t","callId":"c"})"), Bs,
            R"({"type":"runComputerTool","request":{"callId":"c","tool":"t","arguments":null}})"},
        Row{"arguments_scalars_and_arrays", outcome<Command>,
            R"(["runComputerTool",["c","t",[1,"two",-3,4.5,false]]])", Bs,
            R"({"type":"runComputerTool","request":{"callId":"c","tool":"t","arguments":[1,"two",-3,4.5,false]}})"},
        Row{"extra_key_skipped", outcome<Command>,
            session_cmd("runComputerTool", R"("request":{"callId":"c","tool":"t","arguments":"x","id":{"a":[]}})"), Bs,
            R"({"type":"runComputerTool","request":{"callId":"c","tool":"t","arguments":"x"}})"},
        Row{"without_arguments", outcome<Command>, session_cmd("runComputerTool", R"("request":{"callId":"c","tool":"t"})"),
            Bs, "missing field `arguments`"},
        Row{"without_all_three", outcome<Command>, session_cmd("runComputerTool", R"("request":{})"), Bs,
            "missing field `callId`"},
        Row{"without_tool_and_arguments", outcome<Command>, session_cmd("runComputerTool", R"("request":{"callId":"c"})"), Bs,
            "missing field `tool`"},
        Row{"call_id_number", outcome<Command>, session_cmd("runComputerTool", R"("request":{"callId":5})"), Bs,
            "invalid type: integer `5`, expected a string"},
        Row{"arguments_twice", outcome<Command>,
            session_cmd("runComputerTool", R"("request":{"arguments":1,"arguments":1})"), Bs, "duplicate field `arguments`"},
        Row{"request_not_a_record", outcome<Command>, session_cmd("runComputerTool", R"("request":true)"), Bs,
            "invalid type: boolean `true`, expected struct WireComputerToolRequest"},
        Row{"request_array_short", outcome<Command>, R"(["runComputerTool",["c","t"]])", Bs,
            "invalid length 2, expected struct WireComputerToolRequest with 3 elements"},
        Row{"without_request", outcome<Command>, session_cmd("runComputerTool", ""), Bs, "missing field `request`"},
        Row{"run_array_empty", outcome<Command>, R"(["runComputerTool"])", Bs,
            "invalid length 0, expected struct variant Command::RunComputerTool with 1 element"},
        Row{"reject", outcome<Command>, session_cmd("rejectComputerTool", "\"reason\":\"not allowed\",\"request\":" + kTool), Bs,
            R"({"type":"rejectComputerTool","request":{"callId":"c","tool":"click","arguments":{"b":1,"a":[2]}},"reason":"not allowed"})"},
        Row{"reject_without_reason", outcome<Command>, session_cmd("rejectComputerTool", "\"request\":" + kTool), Bs,
            "missing field `reason`"},
        Row{"reject_without_both", outcome<Command>, session_cmd("rejectComputerTool", ""), Bs, "missing field `request`"},
        Row{"reject_bad_request_first", outcome<Command>,
            session_cmd("rejectComputerTool", R"("request":{"callId":"c"},"reason":7)"), Bs, "missing field `tool`"},
        Row{"reject_reason_null", outcome<Command>, session_cmd("rejectComputerTool", "\"request\":" + kTool + ",\"reason\":null"),
            Bs, "invalid type: null, expected a string"},
        Row{"reject_array_short", outcome<Command>, R"(["rejectComputerTool",["c","t",null]])", Bs,
            "invalid length 1, expected struct variant Command::RejectComputerTool with 2 elements"}),
    RowName{});

// These options have six fields, of which only the two modes are required. For the others null
// means the same as a missing key, while an empty model stays an empty string. agentPreset, a
// field of the start options, is unknown here and skipped. The array form has no way to leave a
// field out: five elements fail even where the sixth would be null. contextWindow is text such as
// "1m", so the number 200000 is refused. Modes placed beside "options" instead of inside it do not
// count, and the error is then the missing options.
INSTANTIATE_TEST_SUITE_P(
    ApplyOptions, SessionCommands,
    testing::Values(
        Row{"modes_only", outcome<Command>, session_cmd("applyOptions", R"("options":{"mode":"plan","interactionMode":"build"})"),
            Bs, options_written("plan")},
        Row{"all_six", outcome<Command>,
            session_cmd("applyOptions",
                R"("options":{"contextWindow":"1m","serviceTier":"fast","reasoningEffort":"low","model":"m","interactionMode":"build","mode":"auto"})"),
            Bs,
            options_written("auto", R"("m")", R"("low")", R"("fast")", R"("1m")")},
        Row{"optionals_null", outcome<Command>,
            session_cmd("applyOptions",
                R"("options":{"mode":"plan","interactionMode":"build","model":null,"contextWindow":null})"),
            Bs, options_written("plan")},
        Row{"empty_model_is_present", outcome<Command>,
            session_cmd("applyOptions", R"("options":{"mode":"plan","interactionMode":"build","model":""})"), Bs,
            options_written("plan", R"("")")},
        Row{"mode_unchecked", outcome<Command>,
            session_cmd("applyOptions", R"("options":{"mode":"Plan","interactionMode":"build"})"), Bs, options_written("Plan")},
        Row{"extra_key_skipped", outcome<Command>,
            session_cmd("applyOptions", R"("options":{"mode":"plan","agentPreset":"p","interactionMode":"build"})"), Bs,
            options_written("plan")},
        Row{"without_interaction_mode", outcome<Command>, session_cmd("applyOptions", R"("options":{"mode":"plan"})"), Bs,
            "missing field `interactionMode`"},
        Row{"without_both_modes", outcome<Command>, session_cmd("applyOptions", R"("options":{"model":"m"})"), Bs,
            "missing field `mode`"},
        Row{"mode_null", outcome<Command>, session_cmd("applyOptions", R"("options":{"mode":null,"interactionMode":"build"})"),
            Bs, "invalid type: null, expected a string"},
        Row{"mode_number", outcome<Command>, session_cmd("applyOptions", R"("options":{"mode":1})"), Bs,
            "invalid type: integer `1`, expected a string"},
        Row{"context_window_number", outcome<Command>,
            session_cmd("applyOptions", R"("options":{"mode":"plan","interactionMode":"build","contextWindow":200000})"), Bs,
            "invalid type: integer `200000`, expected a string"},
        Row{"model_twice", outcome<Command>,
            session_cmd("applyOptions", R"("options":{"model":"a","mode":"plan","model":"b","interactionMode":"build"})"), Bs,
            "duplicate field `model`"},
        Row{"options_array_of_six", outcome<Command>,
            R"(["applyOptions",["auto","build","m",null,null,"1m"]])", Bs,
            options_written("auto", R"("m")", "null", "null", R"("1m")")},
        Row{"options_array_of_five", outcome<Command>, R"(["applyOptions",["auto","build",null,null,null]])", Bs,
            "invalid length 5, expected struct WireSessionOptions with 6 elements"},
        Row{"options_array_of_seven", outcome<Command>,
            R"(["applyOptions",["auto","build",null,null,null,null,null]])", Bs,
            "invalid length 7, expected 6 elements in sequence"},
        Row{"options_not_a_record", outcome<Command>, session_cmd("applyOptions", R"("options":"plan")"), Bs,
            "invalid type: string \"plan\", expected struct WireSessionOptions"},
        Row{"without_options", outcome<Command>, session_cmd("applyOptions", R"("mode":"plan","interactionMode":"build")"), Bs,
            "missing field `options`"}),
    RowName{});

// A fault deep in a command makes the whole client message unreadable, with
// the body's own error and no position.
TEST(SessionCommandsInRequests, NestedFaultFailsTheMessage) {
  // One valid id serves as request, session and runtime id, which leaves the command as the only
  // fault in the message.
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The fault is a string where the first answer's own answers list belongs, inside the list of
  // answers, inside the command, inside the request.
  auto message = R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + id + R"(","runtimeId":")" + id +
                 R"(","command":{"type":"respondUserInput","requestId":"r","answers":[{"questionId":"q","answers":"a"}]}})";
  // Starts from the text of a whole client message, where the tables above read a command on its
  // own.
  auto r = parse_client_message_text(message);
  ASSERT_FALSE(r);
  // Compares the complete message, so a prefix naming the command or field, or a position added at
  // the end, would fail here.
  EXPECT_EQ(r.error().message(), "invalid type: string \"a\", expected a sequence");
}

// Looks at the members of the records instead of the text written back. That text shows null for
// an unset optional and for a JSON null alike, and only the members tell them apart.
TEST(SessionCommandsInRequests, RecordsHoldWhatArrived) {
  // The cursor is an array with a null nested inside, a value with no provider or id, to show that
  // it is stored as it came. The helper's extra text starts with the comma it needs.
  auto c = json::read_buffered<Command>(
      json::parse(R"({"type":"start","options":)" + start_options(R"(,"providerCursor":[1,{"z":null}])") + "}").value());
  ASSERT_TRUE(c);
  // std::get throws if the command was read as another kind. The result is a reference into c, so
  // c has to outlive it.
  const auto& o = std::get<command::Start>(*c).options;
  EXPECT_EQ(o.binary, std::filesystem::path("/usr/bin/codex"));
  EXPECT_EQ(o.cwd, std::filesystem::path("/w"));
  // The model was not sent, so the optional is unset; an empty string would count as a model that
  // is present.
  EXPECT_FALSE(o.model);
  EXPECT_FALSE(o.computer_use_enabled);
  // Must stop the test on failure, since the next line dereferences the cursor.
  ASSERT_TRUE(o.provider_cursor);
  // Compares parsed values rather than text, so spacing plays no part but the nested null must
  // still be there.
  EXPECT_EQ(*o.provider_cursor, json::parse(R"([1,{"z":null}])").value());

  // Mixes the two forms: the command is an object with keys and its request an array, so callId,
  // tool and arguments are taken by position. The empty reason is valid, since only a missing or
  // non-string reason is refused.
  auto tool = json::read_buffered<Command>(json::parse(session_cmd("rejectComputerTool", R"("request":["c","t",null],"reason":"")")).value());
  ASSERT_TRUE(tool);
  const auto& reject = std::get<command::RejectComputerTool>(*tool);
  // The null sent as arguments is held as a JSON null value, not as something absent.
  EXPECT_TRUE(reject.request.arguments.is_null());
  EXPECT_EQ(reject.reason, "");
}

}  // namespace
}  // namespace orvo::protocol
