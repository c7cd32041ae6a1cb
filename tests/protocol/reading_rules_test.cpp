// The reading rules on the protocol's records, as one table of
// (input, source) -> the record written back, or the exact error text.

#include <gtest/gtest.h>

#include "protocol/client_message.hpp"
#include "protocol/computer_permissions.hpp"
#include "tests/json/rules_table.hpp"

namespace orvo::protocol {
namespace {

using namespace json::testing_table;
using Permissions = ComputerPermissions;
using OptionalPermissions = std::optional<ComputerPermissions>;

const auto T_ = From::text;
const auto B_ = From::buffered;

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string hello(std::string_view extra) {
  return R"({"type":"hello","protocolVersion":4,"token":"t","clientId":")" + kId + "\"" + std::string(extra) + "}";
}
std::string hello_written(std::string_view cursors = "[]") {
  return R"({"type":"hello","protocolVersion":4,"token":"t","clientId":")" + kId + R"(","resumeFrom":)" +
         std::string(cursors) + "}";
}
std::string cursor(std::string_view sequence) {
  return R"({"sessionId":")" + kId + R"(","runtimeId":")" + kId + R"(","epoch":")" + kId + R"(","sequence":)" +
         std::string(sequence) + "}";
}

class ReadingRules : public testing::TestWithParam<Row> {};

TEST_P(ReadingRules, Outcome) { check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    ComputerPermissionsRecord, ReadingRules,
    testing::Values(
        Row{"flags_and_unknown_key_skipped", outcome<Permissions>,
            R"({"screenRecording":true,"accessibility":false,"extra":{"a":[1,{"b":[]}],"c":{"d":null}}})", T_,
            R"({"screenRecording":true,"accessibility":false})"},
        Row{"duplicate", outcome<Permissions>,
            R"({"screenRecording":true,"screenRecording":false,"accessibility":true})", T_,
            "duplicate field `screenRecording` at line 1 column 41"},
        Row{"duplicate_buffered", outcome<Permissions>,
            R"({"screenRecording":true,"screenRecording":false,"accessibility":true})", B_,
            "duplicate field `screenRecording`"},
        Row{"empty_names_first_key", outcome<Permissions>, "{}", T_, "missing field `screenRecording` at line 1 column 2"},
        Row{"missing_second", outcome<Permissions>, R"({"screenRecording":true})", T_,
            "missing field `accessibility` at line 1 column 24"},
        Row{"null_for_required_bool", outcome<Permissions>, R"({"screenRecording":null,"accessibility":true})", T_,
            "invalid type: null, expected a boolean at line 1 column 23"},
        Row{"array_form", outcome<Permissions>, "[true,false]", T_, R"({"screenRecording":true,"accessibility":false})"},
        Row{"array_too_short", outcome<Permissions>, "[true]", T_,
            "invalid length 1, expected struct ComputerPermissions with 2 elements at line 1 column 6"},
        Row{"not_an_object", outcome<Permissions>, "\"yes\"", B_,
            "invalid type: string \"yes\", expected struct ComputerPermissions"},
        Row{"optional_null_absent", outcome<OptionalPermissions>, "null", T_, "null"},
        Row{"optional_object", outcome<OptionalPermissions>, R"({"accessibility":true,"screenRecording":false})", T_,
            R"({"screenRecording":false,"accessibility":true})"}),
    RowName{});

INSTANTIATE_TEST_SUITE_P(
    ClientMessages, ReadingRules,
    testing::Values(
        Row{"hello_without_cursors", outcome<ClientMessage>, hello(""), T_, hello_written()},
        Row{"hello_empty_cursors", outcome<ClientMessage>, hello(R"(,"resumeFrom":[])"), T_, hello_written()},
        Row{"hello_null_cursors", outcome<ClientMessage>, hello(R"(,"resumeFrom":null)"), T_,
            "invalid type: null, expected a sequence"},
        Row{"hello_cursor", outcome<ClientMessage>, hello(",\"resumeFrom\":[" + cursor("0") + "]"), T_,
            hello_written("[" + cursor("0") + "]")},
        Row{"hello_cursor_negative_sequence", outcome<ClientMessage>, hello(",\"resumeFrom\":[" + cursor("-1") + "]"),
            T_, "invalid value: integer `-1`, expected u64"},
        Row{"hello_cursor_fraction", outcome<ClientMessage>, hello(",\"resumeFrom\":[" + cursor("1.5") + "]"), T_,
            "invalid type: floating point `1.5`, expected u64"},
        Row{"hello_cursor_without_epoch", outcome<ClientMessage>,
            hello(R"(,"resumeFrom":[{"sessionId":")" + kId + R"(","runtimeId":")" + kId + R"(","sequence":1}])"), T_,
            "missing field `epoch`"},
        Row{"hello_cursor_epoch_number", outcome<ClientMessage>,
            hello(R"(,"resumeFrom":[[")" + kId + R"(",")" + kId + R"(",5,1]])"), T_,
            "invalid type: integer `5`, expected a formatted UUID string"},
        Row{"hello_cursor_epoch_date", outcome<ClientMessage>,
            hello(R"(,"resumeFrom":[[")" + kId + R"(",")" + kId + R"(","2024-01-01",1]])"), T_,
            "UUID parsing failed: ..."},
        Row{"hello_cursor_extra_key", outcome<ClientMessage>,
            hello(",\"resumeFrom\":[" + cursor("3").substr(0, cursor("3").size() - 1) + ",\"x\":1}]"), T_,
            hello_written("[" + cursor("3") + "]")},
        Row{"hello_cursor_short_array", outcome<ClientMessage>, hello(R"(,"resumeFrom":[[1]])"), T_,
            "invalid type: integer `1`, expected a formatted UUID string"},
        Row{"hello_cursor_empty_array", outcome<ClientMessage>, hello(R"(,"resumeFrom":[[]])"), T_,
            "invalid length 0, expected struct ReplayCursor with 4 elements"},
        Row{"hello_version_3_parses", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":3,"token":"t","clientId":")" + kId + "\"}", T_,
            R"({"type":"hello","protocolVersion":3,"token":"t","clientId":")" + kId + R"(","resumeFrom":[]})"},
        Row{"hello_version_too_big", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":4294967296,"token":"t","clientId":")" + kId + "\"}", T_,
            "invalid value: integer `4294967296`, expected u32"},
        Row{"hello_version_negative", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":-1,"token":"t","clientId":")" + kId + "\"}", T_,
            "invalid value: integer `-1`, expected u32"},
        Row{"hello_version_fraction", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":4.5,"token":"t","clientId":")" + kId + "\"}", T_,
            "invalid type: floating point `4.5`, expected u32"},
        Row{"hello_without_token", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":4,"clientId":")" + kId + "\"}", T_, "missing field `token`"},
        Row{"hello_without_client_id", outcome<ClientMessage>, R"({"type":"hello","protocolVersion":4,"token":"t"})",
            T_, "missing field `clientId`"},
        Row{"hello_unknown_key", outcome<ClientMessage>, hello(R"(,"extra":{"a":[]})"), T_, hello_written()},
        Row{"hello_two_tokens", outcome<ClientMessage>, hello(R"(,"token":"u")"), T_, "duplicate field `token`"},
        Row{"hello_client_id_forms", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":4,"token":"t","clientId":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"})",
            T_, hello_written()},
        Row{"hello_array_form", outcome<ClientMessage>, R"(["hello",4,"t",")" + kId + "\"]", T_, hello_written()},
        Row{"hello_array_too_short", outcome<ClientMessage>, R"(["hello",4,"t"])", T_,
            "invalid length 2, expected struct variant ClientMessage::Hello with 4 elements"},
        Row{"tag_capitalised", outcome<ClientMessage>, R"({"type":"Hello"})", T_,
            "unknown variant `Hello`, expected one of `hello`, `request`, `shutdown` at line 1 column 15"},
        Row{"tag_number", outcome<ClientMessage>, R"({"type":1})", T_,
            "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        Row{"tag_twice", outcome<ClientMessage>, R"({"type":"shutdown","type":"shutdown"})", T_,
            "duplicate field `type` at line 1 column 25"},
        Row{"tag_missing", outcome<ClientMessage>, R"({"token":"t"})", T_, "missing field `type` at line 1 column 13"},
        Row{"shutdown", outcome<ClientMessage>, R"({"type":"shutdown"})", T_, R"({"type":"shutdown"})"},
        Row{"shutdown_other_members", outcome<ClientMessage>, R"({"x":[1,{}],"type":"shutdown","y":null})", T_,
            R"({"type":"shutdown"})"},
        Row{"shutdown_array", outcome<ClientMessage>, R"(["shutdown"])", T_, R"({"type":"shutdown"})"},
        Row{"shutdown_array_extra", outcome<ClientMessage>, R"(["shutdown",1])", T_,
            "invalid length 1, expected 0 elements in sequence"},
        Row{"not_an_object", outcome<ClientMessage>, R"("hello")", T_,
            "invalid type: string \"hello\", expected internally tagged enum ClientMessage at line 1 column 7"},
        Row{"number", outcome<ClientMessage>, "4", T_,
            "invalid type: integer `4`, expected internally tagged enum ClientMessage at line 1 column 1"},
        Row{"trailing_value", outcome<ClientMessage>, R"({"type":"shutdown"} {})", T_,
            "trailing characters at line 1 column 21"},
        Row{"trailing_white_space", outcome<ClientMessage>, "{\"type\":\"shutdown\"} \r\n\t", T_,
            R"({"type":"shutdown"})"},
        Row{"empty_frame", outcome<ClientMessage>, "", T_, "EOF while parsing a value at line 1 column 0"},
        Row{"white_space_frame", outcome<ClientMessage>, "  ", T_, "EOF while parsing a value at line 1 column 2"},
        Row{"buffered_members_at_limit", outcome<ClientMessage>, R"({"type":"shutdown","x":)" + nest(126) + "}", T_,
            R"({"type":"shutdown"})"},
        Row{"buffered_members_beyond_limit", outcome<ClientMessage>,
            R"({"type":"shutdown","x":)" + nest(127) + "}", T_, "recursion limit exceeded at line 1 column 150"}),
    RowName{});

TEST(ClientMessageText, ParsesThroughTheEntryPoint) {
  auto m = parse_client_message_text(hello(",\"resumeFrom\":[" + cursor("7") + "]"));
  ASSERT_TRUE(m);
  const auto& h = std::get<Hello>(*m);
  EXPECT_EQ(h.protocol_version, 4u);
  ASSERT_EQ(h.resume_from.size(), 1u);
  EXPECT_EQ(h.resume_from[0].sequence, 7u);
  EXPECT_EQ(h.resume_from[0].epoch.to_string(), kId);
}

}  // namespace
}  // namespace orvo::protocol
