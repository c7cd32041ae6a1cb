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

const auto B_ = From::buffered;

std::string cmd(std::string_view type, std::string_view members) {
  return R"({"type":")" + std::string(type) + "\"" + (members.empty() ? "" : ",") + std::string(members) + "}";
}

// Start options with the six required keys, then `extra`.
std::string start_options(std::string_view extra = "") {
  return R"({"provider":"codex","binary":"/usr/bin/codex","cwd":"/w","mode":"auto","interactionMode":"build",)"
         R"("computerUseEnabled":false)" +
         std::string(extra) + "}";
}
// The same options as written back: every key in declaration order.
std::string start_written(std::string_view model = "null", std::string_view cursor = "null") {
  return R"({"type":"start","options":{"provider":"codex","binary":"/usr/bin/codex","cwd":"/w","mode":"auto",)"
         R"("interactionMode":"build","model":)" +
         std::string(model) +
         R"(,"reasoningEffort":null,"serviceTier":null,"contextWindow":null,"agentPreset":null,)"
         R"("computerUseEnabled":false,"providerCursor":)" +
         std::string(cursor) + "}}";
}

const std::string kTwelve = R"(["claude","/bin/claude","/w","plan","plan","m","high","fast","1m","p",true,{"provider":"claude"}])";
const std::string kTwelveWritten =
    R"({"type":"start","options":{"provider":"claude","binary":"/bin/claude","cwd":"/w","mode":"plan",)"
    R"("interactionMode":"plan","model":"m","reasoningEffort":"high","serviceTier":"fast","contextWindow":"1m",)"
    R"("agentPreset":"p","computerUseEnabled":true,"providerCursor":{"provider":"claude"}}})";

// Session options as written back; the optional values are JSON texts.
std::string options_written(std::string_view mode, std::string_view model = "null", std::string_view effort = "null",
                            std::string_view tier = "null", std::string_view window = "null") {
  return R"({"type":"applyOptions","options":{"mode":")" + std::string(mode) + R"(","interactionMode":"build","model":)" +
         std::string(model) + R"(,"reasoningEffort":)" + std::string(effort) + R"(,"serviceTier":)" +
         std::string(tier) + R"(,"contextWindow":)" + std::string(window) + "}}";
}

const std::string kTool = R"({"callId":"c","tool":"click","arguments":{"b":1,"a":[2]}})";

class SessionCommands : public testing::TestWithParam<Row> {};

TEST_P(SessionCommands, Outcome) { check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Start, SessionCommands,
    testing::Values(
        Row{"required_keys_only", outcome<Command>, cmd("start", "\"options\":" + start_options()), B_,
            start_written()},
        Row{"by_index", outcome<Command>, R"({"type":1,"options":)" + start_options() + "}", B_, start_written()},
        Row{"array_form", outcome<Command>, "[\"start\"," + start_options() + "]", B_, start_written()},
        Row{"array_form_empty", outcome<Command>, R"(["start"])", B_,
            "invalid length 0, expected struct variant Command::Start with 1 element"},
        Row{"array_form_surplus", outcome<Command>, "[\"start\"," + start_options() + ",1]", B_,
            "invalid length 2, expected 1 element in sequence"},
        Row{"without_options", outcome<Command>, cmd("start", R"("sessionId":"x")"), B_, "missing field `options`"},
        Row{"options_twice", outcome<Command>,
            cmd("start", "\"options\":" + start_options() + ",\"options\":" + start_options()), B_,
            "duplicate field `options`"},
        Row{"options_not_a_record", outcome<Command>, cmd("start", R"("options":"codex")"), B_,
            "invalid type: string \"codex\", expected struct WireDriverStartOptions"},
        Row{"options_null", outcome<Command>, cmd("start", R"("options":null)"), B_,
            "invalid type: null, expected struct WireDriverStartOptions"},
        Row{"without_computer_use", outcome<Command>,
            cmd("start", R"("options":{"provider":"codex","binary":"b","cwd":"c","mode":"auto","interactionMode":"build"})"),
            B_, "missing field `computerUseEnabled`"},
        Row{"computer_use_null", outcome<Command>,
            cmd("start", R"("options":{"computerUseEnabled":null})"), B_, "invalid type: null, expected a boolean"},
        Row{"without_binary_and_mode", outcome<Command>,
            cmd("start", R"("options":{"provider":"codex","cwd":"c","interactionMode":"build","computerUseEnabled":true})"),
            B_, "missing field `binary`"},
        Row{"bad_value_before_missing_keys", outcome<Command>, cmd("start", R"("options":{"contextWindow":200})"), B_,
            "invalid type: integer `200`, expected a string"},
        Row{"binary_not_a_string", outcome<Command>, cmd("start", R"("options":{"binary":7})"), B_,
            "invalid type: integer `7`, expected path string"},
        Row{"provider_and_modes_unchecked", outcome<Command>,
            cmd("start",
                R"("options":{"provider":"Claude","binary":"","cwd":"","mode":"x","interactionMode":"build ","computerUseEnabled":true})"),
            B_,
            R"({"type":"start","options":{"provider":"Claude","binary":"","cwd":"","mode":"x","interactionMode":"build ",)"
            R"("model":null,"reasoningEffort":null,"serviceTier":null,"contextWindow":null,"agentPreset":null,)"
            R"("computerUseEnabled":true,"providerCursor":null}})"},
        Row{"cursor_null_is_absent", outcome<Command>,
            cmd("start", "\"options\":" + start_options(R"(,"providerCursor":null)")), B_, start_written()},
        Row{"cursor_kept_unread", outcome<Command>,
            cmd("start", "\"options\":" + start_options(R"(,"providerCursor":"abc")")), B_,
            start_written("null", R"("abc")")},
        Row{"cursor_object_kept_in_order", outcome<Command>,
            cmd("start", "\"options\":" + start_options(R"(,"providerCursor":{"sessionId":"s","provider":"pi","x":[1]})")),
            B_, start_written("null", R"({"sessionId":"s","provider":"pi","x":[1]})")},
        Row{"empty_model_is_present", outcome<Command>, cmd("start", "\"options\":" + start_options(R"(,"model":"")")),
            B_, start_written(R"("")")},
        Row{"unknown_key_skipped", outcome<Command>,
            cmd("start", "\"options\":" + start_options(R"(,"sessionId":{"a":[]})")), B_, start_written()},
        Row{"model_twice", outcome<Command>,
            cmd("start", "\"options\":" + start_options(R"(,"model":null,"model":"m")")), B_,
            "duplicate field `model`"},
        Row{"options_array_of_twelve", outcome<Command>, "[\"start\"," + kTwelve + "]", B_, kTwelveWritten},
        Row{"options_array_of_eleven", outcome<Command>,
            R"(["start",["claude","/bin/claude","/w","plan","plan",null,null,null,null,null,true]])", B_,
            "invalid length 11, expected struct WireDriverStartOptions with 12 elements"},
        Row{"options_array_of_thirteen", outcome<Command>,
            R"(["start",["claude","/bin/claude","/w","plan","plan",null,null,null,null,null,true,null,1]])", B_,
            "invalid length 13, expected 12 elements in sequence"}),
    RowName{});

INSTANTIATE_TEST_SUITE_P(
    TextAndCounts, SessionCommands,
    testing::Values(
        Row{"steer_array", outcome<Command>, R"(["steer","go on"])", B_, R"({"type":"steer","prompt":"go on"})"},
        Row{"steer_without_prompt", outcome<Command>, cmd("steer", ""), B_, "missing field `prompt`"},
        Row{"stop_key_null_is_a_value", outcome<Command>, cmd("stopBackgroundWork", R"("key":null,"controlId":"c")"),
            B_, R"({"type":"stopBackgroundWork","key":null,"controlId":"c"})"},
        Row{"stop_key_object_kept", outcome<Command>,
            cmd("stopBackgroundWork", R"("controlId":"c","key":{"providerId":"p","kind":"process"})"), B_,
            R"({"type":"stopBackgroundWork","key":{"providerId":"p","kind":"process"},"controlId":"c"})"},
        Row{"stop_without_key", outcome<Command>, cmd("stopBackgroundWork", R"("controlId":"c")"), B_,
            "missing field `key`"},
        Row{"respond", outcome<Command>, cmd("respond", R"("optionId":"o","requestId":"r")"), B_,
            R"({"type":"respond","requestId":"r","optionId":"o"})"},
        Row{"respond_array_surplus", outcome<Command>, R"(["respond","r","o","x"])", B_,
            "invalid length 3, expected 2 elements in sequence"},
        Row{"fork_object", outcome<Command>, cmd("fork", R"("turnsToRemove":0)"), B_,
            R"({"type":"fork","turnsToRemove":0})"},
        Row{"fork_negative", outcome<Command>, cmd("fork", R"("turnsToRemove":-3)"), B_,
            "invalid value: integer `-3`, expected usize"},
        Row{"fork_key_case", outcome<Command>, cmd("fork", R"("turnstoremove":1)"), B_,
            "missing field `turnsToRemove`"}),
    RowName{});

INSTANTIATE_TEST_SUITE_P(
    RespondUserInput, SessionCommands,
    testing::Values(
        Row{"answers", outcome<Command>,
            cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q1","answers":["a","b"]},{"x":1,"answers":[],"questionId":"q2"}])"),
            B_,
            R"({"type":"respondUserInput","requestId":"r","answers":[{"questionId":"q1","answers":["a","b"]},{"questionId":"q2","answers":[]}]})"},
        Row{"no_answers", outcome<Command>, cmd("respondUserInput", R"("requestId":"r","answers":[])"), B_,
            R"({"type":"respondUserInput","requestId":"r","answers":[]})"},
        Row{"answers_object", outcome<Command>,
            cmd("respondUserInput", R"("requestId":"r","answers":{"questionId":"q","answers":[]})"), B_,
            "invalid type: map, expected a sequence"},
        Row{"answers_null", outcome<Command>, cmd("respondUserInput", R"("requestId":"r","answers":null)"), B_,
            "invalid type: null, expected a sequence"},
        Row{"without_answers", outcome<Command>, cmd("respondUserInput", R"("requestId":"r")"), B_,
            "missing field `answers`"},
        Row{"without_both", outcome<Command>, cmd("respondUserInput", ""), B_, "missing field `requestId`"},
        Row{"element_not_a_record", outcome<Command>, cmd("respondUserInput", R"("requestId":"r","answers":["yes"])"),
            B_, "invalid type: string \"yes\", expected struct UserInputAnswer"},
        Row{"element_answers_a_string", outcome<Command>,
            cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","answers":"yes"}])"), B_,
            "invalid type: string \"yes\", expected a sequence"},
        Row{"element_answers_hold_a_number", outcome<Command>,
            cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","answers":["a",1]}])"), B_,
            "invalid type: integer `1`, expected a string"},
        Row{"element_answers_hold_null", outcome<Command>,
            cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","answers":[null]}])"), B_,
            "invalid type: null, expected a string"},
        Row{"element_without_question", outcome<Command>,
            cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","answers":[]},{"answers":[]}])"), B_,
            "missing field `questionId`"},
        Row{"element_question_twice", outcome<Command>,
            cmd("respondUserInput", R"("requestId":"r","answers":[{"questionId":"q","questionId":"q","answers":[]}])"),
            B_, "duplicate field `questionId`"},
        Row{"array_forms", outcome<Command>, R"(["respondUserInput","r",[["q",["a"]]]])", B_,
            R"({"type":"respondUserInput","requestId":"r","answers":[{"questionId":"q","answers":["a"]}]})"},
        Row{"element_array_short", outcome<Command>, R"(["respondUserInput","r",[["q"]]])", B_,
            "invalid length 1, expected struct UserInputAnswer with 2 elements"},
        Row{"element_array_long", outcome<Command>, R"(["respondUserInput","r",[["q",[],1]]])", B_,
            "invalid length 3, expected 2 elements in sequence"},
        Row{"command_array_short", outcome<Command>, R"(["respondUserInput","r"])", B_,
            "invalid length 1, expected struct variant Command::RespondUserInput with 2 elements"}),
    RowName{});

INSTANTIATE_TEST_SUITE_P(
    Goal, SessionCommands,
    testing::Values(
        Row{"set", outcome<Command>, cmd("goal", R"("operation":{"replace":false,"kind":"set","objective":"ship"})"), B_,
            R"({"type":"goal","operation":{"kind":"set","objective":"ship","status":null,"replace":false}})"},
        Row{"refresh_ignores_keys", outcome<Command>, cmd("goal", R"("operation":{"kind":"refresh","objective":1})"), B_,
            R"({"type":"goal","operation":{"kind":"refresh"}})"},
        Row{"array_forms", outcome<Command>, R"([10,["set",null,"paused",true]])", B_,
            R"({"type":"goal","operation":{"kind":"set","objective":null,"status":"paused","replace":true}})"},
        Row{"clear_by_index", outcome<Command>, cmd("goal", R"("operation":{"kind":2})"), B_,
            R"({"type":"goal","operation":{"kind":"clear"}})"},
        Row{"set_without_replace", outcome<Command>, cmd("goal", R"("operation":{"kind":"set","objective":"o"})"), B_,
            "missing field `replace`"},
        Row{"kind_capitalised", outcome<Command>, cmd("goal", R"("operation":{"kind":"Set","replace":true})"), B_,
            "unknown variant `Set`, expected one of `refresh`, `set`, `clear`"},
        Row{"operation_not_a_union", outcome<Command>, cmd("goal", R"("operation":"clear")"), B_,
            "invalid type: string \"clear\", expected internally tagged enum GoalOperation"},
        Row{"without_operation", outcome<Command>, cmd("goal", R"("kind":"clear")"), B_, "missing field `operation`"},
        Row{"operation_twice", outcome<Command>,
            cmd("goal", R"("operation":{"kind":"clear"},"operation":{"kind":"clear"})"), B_,
            "duplicate field `operation`"},
        Row{"array_empty", outcome<Command>, R"(["goal"])", B_,
            "invalid length 0, expected struct variant Command::Goal with 1 element"}),
    RowName{});

INSTANTIATE_TEST_SUITE_P(
    ComputerTools, SessionCommands,
    testing::Values(
        Row{"run", outcome<Command>, cmd("runComputerTool", "\"request\":" + kTool), B_,
            R"({"type":"runComputerTool","request":{"callId":"c","tool":"click","arguments":{"b":1,"a":[2]}}})"},
        Row{"arguments_null_is_a_value", outcome<Command>,
            cmd("runComputerTool", R"("request":{"arguments":null,"tool":"t","callId":"c"})"), B_,
            R"({"type":"runComputerTool","request":{"callId":"c","tool":"t","arguments":null}})"},
        Row{"arguments_scalars_and_arrays", outcome<Command>,
            R"(["runComputerTool",["c","t",[1,"two",-3,4.5,false]]])", B_,
            R"({"type":"runComputerTool","request":{"callId":"c","tool":"t","arguments":[1,"two",-3,4.5,false]}})"},
        Row{"extra_key_skipped", outcome<Command>,
            cmd("runComputerTool", R"("request":{"callId":"c","tool":"t","arguments":"x","id":{"a":[]}})"), B_,
            R"({"type":"runComputerTool","request":{"callId":"c","tool":"t","arguments":"x"}})"},
        Row{"without_arguments", outcome<Command>, cmd("runComputerTool", R"("request":{"callId":"c","tool":"t"})"),
            B_, "missing field `arguments`"},
        Row{"without_all_three", outcome<Command>, cmd("runComputerTool", R"("request":{})"), B_,
            "missing field `callId`"},
        Row{"without_tool_and_arguments", outcome<Command>, cmd("runComputerTool", R"("request":{"callId":"c"})"), B_,
            "missing field `tool`"},
        Row{"call_id_number", outcome<Command>, cmd("runComputerTool", R"("request":{"callId":5})"), B_,
            "invalid type: integer `5`, expected a string"},
        Row{"arguments_twice", outcome<Command>,
            cmd("runComputerTool", R"("request":{"arguments":1,"arguments":1})"), B_, "duplicate field `arguments`"},
        Row{"request_not_a_record", outcome<Command>, cmd("runComputerTool", R"("request":true)"), B_,
            "invalid type: boolean `true`, expected struct WireComputerToolRequest"},
        Row{"request_array_short", outcome<Command>, R"(["runComputerTool",["c","t"]])", B_,
            "invalid length 2, expected struct WireComputerToolRequest with 3 elements"},
        Row{"without_request", outcome<Command>, cmd("runComputerTool", ""), B_, "missing field `request`"},
        Row{"run_array_empty", outcome<Command>, R"(["runComputerTool"])", B_,
            "invalid length 0, expected struct variant Command::RunComputerTool with 1 element"},
        Row{"reject", outcome<Command>, cmd("rejectComputerTool", "\"reason\":\"not allowed\",\"request\":" + kTool), B_,
            R"({"type":"rejectComputerTool","request":{"callId":"c","tool":"click","arguments":{"b":1,"a":[2]}},"reason":"not allowed"})"},
        Row{"reject_without_reason", outcome<Command>, cmd("rejectComputerTool", "\"request\":" + kTool), B_,
            "missing field `reason`"},
        Row{"reject_without_both", outcome<Command>, cmd("rejectComputerTool", ""), B_, "missing field `request`"},
        Row{"reject_bad_request_first", outcome<Command>,
            cmd("rejectComputerTool", R"("request":{"callId":"c"},"reason":7)"), B_, "missing field `tool`"},
        Row{"reject_reason_null", outcome<Command>, cmd("rejectComputerTool", "\"request\":" + kTool + ",\"reason\":null"),
            B_, "invalid type: null, expected a string"},
        Row{"reject_array_short", outcome<Command>, R"(["rejectComputerTool",["c","t",null]])", B_,
            "invalid length 1, expected struct variant Command::RejectComputerTool with 2 elements"}),
    RowName{});

INSTANTIATE_TEST_SUITE_P(
    ApplyOptions, SessionCommands,
    testing::Values(
        Row{"modes_only", outcome<Command>, cmd("applyOptions", R"("options":{"mode":"plan","interactionMode":"build"})"),
            B_, options_written("plan")},
        Row{"all_six", outcome<Command>,
            cmd("applyOptions",
                R"("options":{"contextWindow":"1m","serviceTier":"fast","reasoningEffort":"low","model":"m","interactionMode":"build","mode":"auto"})"),
            B_,
            options_written("auto", R"("m")", R"("low")", R"("fast")", R"("1m")")},
        Row{"optionals_null", outcome<Command>,
            cmd("applyOptions",
                R"("options":{"mode":"plan","interactionMode":"build","model":null,"contextWindow":null})"),
            B_, options_written("plan")},
        Row{"empty_model_is_present", outcome<Command>,
            cmd("applyOptions", R"("options":{"mode":"plan","interactionMode":"build","model":""})"), B_,
            options_written("plan", R"("")")},
        Row{"mode_unchecked", outcome<Command>,
            cmd("applyOptions", R"("options":{"mode":"Plan","interactionMode":"build"})"), B_, options_written("Plan")},
        Row{"extra_key_skipped", outcome<Command>,
            cmd("applyOptions", R"("options":{"mode":"plan","agentPreset":"p","interactionMode":"build"})"), B_,
            options_written("plan")},
        Row{"without_interaction_mode", outcome<Command>, cmd("applyOptions", R"("options":{"mode":"plan"})"), B_,
            "missing field `interactionMode`"},
        Row{"without_both_modes", outcome<Command>, cmd("applyOptions", R"("options":{"model":"m"})"), B_,
            "missing field `mode`"},
        Row{"mode_null", outcome<Command>, cmd("applyOptions", R"("options":{"mode":null,"interactionMode":"build"})"),
            B_, "invalid type: null, expected a string"},
        Row{"mode_number", outcome<Command>, cmd("applyOptions", R"("options":{"mode":1})"), B_,
            "invalid type: integer `1`, expected a string"},
        Row{"context_window_number", outcome<Command>,
            cmd("applyOptions", R"("options":{"mode":"plan","interactionMode":"build","contextWindow":200000})"), B_,
            "invalid type: integer `200000`, expected a string"},
        Row{"model_twice", outcome<Command>,
            cmd("applyOptions", R"("options":{"model":"a","mode":"plan","model":"b","interactionMode":"build"})"), B_,
            "duplicate field `model`"},
        Row{"options_array_of_six", outcome<Command>,
            R"(["applyOptions",["auto","build","m",null,null,"1m"]])", B_,
            options_written("auto", R"("m")", "null", "null", R"("1m")")},
        Row{"options_array_of_five", outcome<Command>, R"(["applyOptions",["auto","build",null,null,null]])", B_,
            "invalid length 5, expected struct WireSessionOptions with 6 elements"},
        Row{"options_array_of_seven", outcome<Command>,
            R"(["applyOptions",["auto","build",null,null,null,null,null]])", B_,
            "invalid length 7, expected 6 elements in sequence"},
        Row{"options_not_a_record", outcome<Command>, cmd("applyOptions", R"("options":"plan")"), B_,
            "invalid type: string \"plan\", expected struct WireSessionOptions"},
        Row{"without_options", outcome<Command>, cmd("applyOptions", R"("mode":"plan","interactionMode":"build")"), B_,
            "missing field `options`"}),
    RowName{});

// A fault deep in a command makes the whole client message unreadable, with
// the body's own error and no position.
TEST(SessionCommandsInRequests, NestedFaultFailsTheMessage) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto message = R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + id + R"(","runtimeId":")" + id +
                 R"(","command":{"type":"respondUserInput","requestId":"r","answers":[{"questionId":"q","answers":"a"}]}})";
  auto r = parse_client_message_text(message);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: string \"a\", expected a sequence");
}

TEST(SessionCommandsInRequests, RecordsHoldWhatArrived) {
  auto c = json::read_buffered<Command>(
      json::parse(R"({"type":"start","options":)" + start_options(R"(,"providerCursor":[1,{"z":null}])") + "}").value());
  ASSERT_TRUE(c);
  const auto& o = std::get<command::Start>(*c).options;
  EXPECT_EQ(o.binary, std::filesystem::path("/usr/bin/codex"));
  EXPECT_EQ(o.cwd, std::filesystem::path("/w"));
  EXPECT_FALSE(o.model);
  EXPECT_FALSE(o.computer_use_enabled);
  ASSERT_TRUE(o.provider_cursor);
  EXPECT_EQ(*o.provider_cursor, json::parse(R"([1,{"z":null}])").value());

  auto tool = json::read_buffered<Command>(json::parse(cmd("rejectComputerTool", R"("request":["c","t",null],"reason":"")")).value());
  ASSERT_TRUE(tool);
  const auto& reject = std::get<command::RejectComputerTool>(*tool);
  EXPECT_TRUE(reject.request.arguments.is_null());
  EXPECT_EQ(reject.reason, "");
}

}  // namespace
}  // namespace orvo::protocol
