// The reading rules on the protocol's records, as one table of
// (input, source) -> the record written back, or the exact error text.

#include <gtest/gtest.h>

#include "protocol/client_message.hpp"
#include "protocol/computer_permissions.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;
using Permissions = ComputerPermissions;
using OptionalPermissions = std::optional<ComputerPermissions>;

const auto Tr = From::text;
const auto Br = From::buffered;

// One id serves every UUID field. Its length of 36 characters is built into the expected columns
// of rows that fail after an id, such as column 104 for a second `type` key in a hello, so an id
// of another length would shift them. It is lower case because that is how ids are written back.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// `extra` is spliced in just before the closing brace, so it must be empty or start with a comma.
// It may also repeat a key the message already has, which is how the duplicate rows for `token`
// and `type` are made.
std::string hello(std::string_view extra) {
  return R"({"type":"hello","protocolVersion":4,"token":"t","clientId":")" + kId + "\"" + std::string(extra) + "}";
}
// What a hello looks like after being read and written again. resumeFrom is always written, even
// when the input had none, so the default `[]` is the expected form for a hello without cursors.
// Ignored keys do not appear here.
std::string hello_written(std::string_view cursors = "[]") {
  return R"({"type":"hello","protocolVersion":4,"token":"t","clientId":")" + kId + R"(","resumeFrom":)" +
         std::string(cursors) + "}";
}
// `sequence` is inserted as raw JSON without quotes, so a row can pass `-1` or `1.5` to try number
// forms that a typed argument could not express.
std::string cursor(std::string_view sequence) {
  return R"({"sessionId":")" + kId + R"(","runtimeId":")" + kId + R"(","epoch":")" + kId + R"(","sequence":)" +
         std::string(sequence) + "}";
}

// Each Row becomes a test of its own. The name generator given to each instantiation supplies the
// suffix, which gtest requires to be unique within that instantiation and made of letters, digits
// and underscores. Two instantiations may reuse a name, as tag_capitalised does, because their
// prefixes differ.
class ReadingRules : public testing::TestWithParam<Row> {};

TEST_P(ReadingRules, Outcome) { check(GetParam()); }

// Fields are written in declaration order whatever order they arrived in, as optional_object
// shows. When several are missing, the first in that order is named. A repeated key fails as soon
// as it has been read: the second `"screenRecording"` fills columns 25 to 41, and 41 is what the
// error reports, before its value is seen. A missing field is only known at the closing brace, so
// `{"screenRecording":true}` fails at column 24, its last character. Null counts as absent only
// for the optional record, never for a required flag.
INSTANTIATE_TEST_SUITE_P(
    ComputerPermissionsRecord, ReadingRules,
    testing::Values(
        Row{"flags_and_unknown_key_skipped", outcome<Permissions>,
            R"({"screenRecording":true,"accessibility":false,"extra":{"a":[1,{"b":[]}],"c":{"d":null}}})", Tr,
            R"({"screenRecording":true,"accessibility":false})"},
        Row{"duplicate", outcome<Permissions>,
            R"({"screenRecording":true,"screenRecording":false,"accessibility":true})", Tr,
            "duplicate field `screenRecording` at line 1 column 41"},
        Row{"duplicate_buffered", outcome<Permissions>,
            R"({"screenRecording":true,"screenRecording":false,"accessibility":true})", Br,
            "duplicate field `screenRecording`"},
        Row{"empty_names_first_key", outcome<Permissions>, "{}", Tr, "missing field `screenRecording` at line 1 column 2"},
        Row{"missing_second", outcome<Permissions>, R"({"screenRecording":true})", Tr,
            "missing field `accessibility` at line 1 column 24"},
        Row{"null_for_required_bool", outcome<Permissions>, R"({"screenRecording":null,"accessibility":true})", Tr,
            "invalid type: null, expected a boolean at line 1 column 23"},
        Row{"array_form", outcome<Permissions>, "[true,false]", Tr, R"({"screenRecording":true,"accessibility":false})"},
        Row{"array_too_short", outcome<Permissions>, "[true]", Tr,
            "invalid length 1, expected struct ComputerPermissions with 2 elements at line 1 column 6"},
        Row{"not_an_object", outcome<Permissions>, "\"yes\"", Br,
            "invalid type: string \"yes\", expected struct ComputerPermissions"},
        Row{"optional_null_absent", outcome<OptionalPermissions>, "null", Tr, "null"},
        Row{"optional_object", outcome<OptionalPermissions>, R"({"accessibility":true,"screenRecording":false})", Tr,
            R"({"screenRecording":false,"accessibility":true})"}),
    RowName{});

// Faults in the tag, the outer shape or the JSON itself carry a position; faults in a message's
// fields do not. An absent resumeFrom becomes an empty list, but null is refused. Version 3 is
// read like 4, so the reader checks only the u32 range, where 4294967296 is the first value too
// big. Array elements are read in order, so `[[1]]` fails on the type of its first element before
// its length matters. Nesting may be 127 deep with the message object included: 126 inner levels
// pass, and the 127th opens at column 150 and fails.
INSTANTIATE_TEST_SUITE_P(
    ClientMessages, ReadingRules,
    testing::Values(
        Row{"hello_without_cursors", outcome<ClientMessage>, hello(""), Tr, hello_written()},
        Row{"hello_empty_cursors", outcome<ClientMessage>, hello(R"(,"resumeFrom":[])"), Tr, hello_written()},
        Row{"hello_null_cursors", outcome<ClientMessage>, hello(R"(,"resumeFrom":null)"), Tr,
            "invalid type: null, expected a sequence"},
        Row{"hello_cursor", outcome<ClientMessage>, hello(",\"resumeFrom\":[" + cursor("0") + "]"), Tr,
            hello_written("[" + cursor("0") + "]")},
        Row{"hello_cursor_negative_sequence", outcome<ClientMessage>, hello(",\"resumeFrom\":[" + cursor("-1") + "]"),
            Tr, "invalid value: integer `-1`, expected u64"},
        Row{"hello_cursor_fraction", outcome<ClientMessage>, hello(",\"resumeFrom\":[" + cursor("1.5") + "]"), Tr,
            "invalid type: floating point `1.5`, expected u64"},
        Row{"hello_cursor_without_epoch", outcome<ClientMessage>,
            hello(R"(,"resumeFrom":[{"sessionId":")" + kId + R"(","runtimeId":")" + kId + R"(","sequence":1}])"), Tr,
            "missing field `epoch`"},
        Row{"hello_cursor_epoch_number", outcome<ClientMessage>,
            hello(R"(,"resumeFrom":[[")" + kId + R"(",")" + kId + R"(",5,1]])"), Tr,
            "invalid type: integer `5`, expected a formatted UUID string"},
        Row{"hello_cursor_epoch_date", outcome<ClientMessage>,
            hello(R"(,"resumeFrom":[[")" + kId + R"(",")" + kId + R"(","2024-01-01",1]])"), Tr,
            "UUID parsing failed: ..."},
        Row{"hello_cursor_extra_key", outcome<ClientMessage>,
            hello(",\"resumeFrom\":[" + cursor("3").substr(0, cursor("3").size() - 1) + ",\"x\":1}]"), Tr,
            hello_written("[" + cursor("3") + "]")},
        Row{"hello_cursor_short_array", outcome<ClientMessage>, hello(R"(,"resumeFrom":[[1]])"), Tr,
            "invalid type: integer `1`, expected a formatted UUID string"},
        Row{"hello_cursor_empty_array", outcome<ClientMessage>, hello(R"(,"resumeFrom":[[]])"), Tr,
            "invalid length 0, expected struct ReplayCursor with 4 elements"},
        Row{"hello_version_3_parses", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":3,"token":"t","clientId":")" + kId + "\"}", Tr,
            R"({"type":"hello","protocolVersion":3,"token":"t","clientId":")" + kId + R"(","resumeFrom":[]})"},
        Row{"hello_version_too_big", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":4294967296,"token":"t","clientId":")" + kId + "\"}", Tr,
            "invalid value: integer `4294967296`, expected u32"},
        Row{"hello_version_negative", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":-1,"token":"t","clientId":")" + kId + "\"}", Tr,
            "invalid value: integer `-1`, expected u32"},
        Row{"hello_version_fraction", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":4.5,"token":"t","clientId":")" + kId + "\"}", Tr,
            "invalid type: floating point `4.5`, expected u32"},
        Row{"hello_without_token", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":4,"clientId":")" + kId + "\"}", Tr, "missing field `token`"},
        Row{"hello_without_client_id", outcome<ClientMessage>, R"({"type":"hello","protocolVersion":4,"token":"t"})",
            Tr, "missing field `clientId`"},
        Row{"hello_unknown_key", outcome<ClientMessage>, hello(R"(,"extra":{"a":[]})"), Tr, hello_written()},
        Row{"hello_two_tokens", outcome<ClientMessage>, hello(R"(,"token":"u")"), Tr, "duplicate field `token`"},
        Row{"hello_client_id_forms", outcome<ClientMessage>,
            R"({"type":"hello","protocolVersion":4,"token":"t","clientId":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"})",
            Tr, hello_written()},
        Row{"hello_array_form", outcome<ClientMessage>, R"(["hello",4,"t",")" + kId + "\"]", Tr, hello_written()},
        Row{"hello_array_too_short", outcome<ClientMessage>, R"(["hello",4,"t"])", Tr,
            "invalid length 2, expected struct variant ClientMessage::Hello with 4 elements"},
        Row{"tag_capitalised", outcome<ClientMessage>, R"({"type":"Hello"})", Tr,
            "unknown variant `Hello`, expected one of `hello`, `request`, `shutdown` at line 1 column 15"},
        Row{"tag_number", outcome<ClientMessage>, R"({"type":1})", Tr,
            "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        Row{"tag_twice", outcome<ClientMessage>, R"({"type":"shutdown","type":"shutdown"})", Tr,
            "duplicate field `type` at line 1 column 25"},
        Row{"tag_missing", outcome<ClientMessage>, R"({"token":"t"})", Tr, "missing field `type` at line 1 column 13"},
        Row{"shutdown", outcome<ClientMessage>, R"({"type":"shutdown"})", Tr, R"({"type":"shutdown"})"},
        Row{"shutdown_other_members", outcome<ClientMessage>, R"({"x":[1,{}],"type":"shutdown","y":null})", Tr,
            R"({"type":"shutdown"})"},
        Row{"shutdown_array", outcome<ClientMessage>, R"(["shutdown"])", Tr, R"({"type":"shutdown"})"},
        Row{"shutdown_array_extra", outcome<ClientMessage>, R"(["shutdown",1])", Tr,
            "invalid length 1, expected 0 elements in sequence"},
        Row{"not_an_object", outcome<ClientMessage>, R"("hello")", Tr,
            "invalid type: string \"hello\", expected internally tagged enum ClientMessage at line 1 column 7"},
        Row{"number", outcome<ClientMessage>, "4", Tr,
            "invalid type: integer `4`, expected internally tagged enum ClientMessage at line 1 column 1"},
        Row{"trailing_value", outcome<ClientMessage>, R"({"type":"shutdown"} {})", Tr,
            "trailing characters at line 1 column 21"},
        Row{"trailing_white_space", outcome<ClientMessage>, "{\"type\":\"shutdown\"} \r\n\t", Tr,
            R"({"type":"shutdown"})"},
        Row{"empty_frame", outcome<ClientMessage>, "", Tr, "EOF while parsing a value at line 1 column 0"},
        Row{"white_space_frame", outcome<ClientMessage>, "  ", Tr, "EOF while parsing a value at line 1 column 2"},
        Row{"buffered_members_at_limit", outcome<ClientMessage>, R"({"type":"shutdown","x":)" + nest(126) + "}", Tr,
            R"({"type":"shutdown"})"},
        Row{"buffered_members_beyond_limit", outcome<ClientMessage>,
            R"({"type":"shutdown","x":)" + nest(127) + "}", Tr, "recursion limit exceeded at line 1 column 150"}),
    RowName{});

// `command` is inserted as raw JSON, so a row can pass an object, an array, a bare string, or text
// that closes the command and adds another member to the message. The nested command follows the
// buffered rules even when the frame is text: its tag may be the number 14 for rollback, while the
// message's own tag refuses a number.
std::string request(std::string_view command) {
  return R"({"type":"request","requestId":")" + kId + R"(","sessionId":")" + kId + R"(","runtimeId":")" + kId +
         R"(","command":)" + std::string(command) + "}";
}

// The ellipsis stands for the rest of the tag list, which is long. UnknownTagListsAll48InOrder
// below compares the complete message, so these rows need only its beginning.
const std::string kUnknownTag = "unknown variant `Rollback`, expected one of `attachSession`, `start`, `prompt`, ...";

// The tag is settled before any field is looked at: with `turns` holding text and the tag
// misspelt, the tag is what gets reported. A repeated tag fails even when its second value is not
// a tag at all. A number selects by index, but `-1` and `2.5` are the wrong type, not an index out
// of range. Counts must be written as integers, so `2.0` and `1e3` are refused although they are
// whole. 18446744073709551615 is the largest count; one more no longer fits 64 bits, turns into a
// float and is refused as one. Index 42 is `workspace`, whose body has a tag of its own.
INSTANTIATE_TEST_SUITE_P(
    CommandTags, ReadingRules,
    testing::Values(
        Row{"rollback", outcome<Command>, R"({"type":"rollback","turns":2})", Br, R"({"type":"rollback","turns":2})"},
        Row{"rollback_tag_last", outcome<Command>, R"({"turns":2,"type":"rollback"})", Br,
            R"({"type":"rollback","turns":2})"},
        Row{"rollback_array", outcome<Command>, R"(["rollback",2])", Br, R"({"type":"rollback","turns":2})"},
        Row{"rollback_index", outcome<Command>, R"({"type":14,"turns":2})", Br, R"({"type":"rollback","turns":2})"},
        Row{"rollback_nested_extra", outcome<Command>, R"({"type":"rollback","turns":2,"x":{"a":[1,{}]}})", Br,
            R"({"type":"rollback","turns":2})"},
        Row{"index_4_is_cancel", outcome<Command>, R"({"type":4})", Br, R"({"type":"cancel"})"},
        Row{"index_47_is_close_session", outcome<Command>, R"([47])", Br, R"({"type":"closeSession"})"},
        Row{"index_48", outcome<Command>, R"({"type":48})", Br,
            "invalid value: integer `48`, expected variant index 0 <= i < 48"},
        Row{"index_negative", outcome<Command>, R"({"type":-1})", Br,
            "invalid type: integer `-1`, expected variant identifier"},
        Row{"index_fraction", outcome<Command>, R"({"type":2.5})", Br,
            "invalid type: floating point `2.5`, expected variant identifier"},
        Row{"tag_null", outcome<Command>, R"({"type":null})", Br, "invalid type: null, expected variant identifier"},
        Row{"tag_true", outcome<Command>, R"({"type":true,"turns":"x"})", Br,
            "invalid type: boolean `true`, expected variant identifier"},
        Row{"tag_capitalised", outcome<Command>, R"({"type":"Rollback","turns":2})", Br, kUnknownTag},
        Row{"tag_with_blank", outcome<Command>, R"({"type":"cancel "})", Br, "unknown variant `cancel `, ..."},
        Row{"tag_before_fields", outcome<Command>, R"({"turns":"x","type":"rollbak"})", Br,
            "unknown variant `rollbak`, ..."},
        Row{"empty_object", outcome<Command>, "{}", Br, "missing field `type`"},
        Row{"empty_array", outcome<Command>, "[]", Br, "missing field `type`"},
        Row{"tag_key_case", outcome<Command>, R"({"Type":"cancel"})", Br, "missing field `type`"},
        Row{"two_tags", outcome<Command>, R"({"type":"cancel","type":"cancel"})", Br, "duplicate field `type`"},
        Row{"two_tags_second_bad", outcome<Command>, R"({"type":"rollback","type":[]})", Br, "duplicate field `type`"},
        Row{"bare_string", outcome<Command>, R"("cancel")", Br,
            "invalid type: string \"cancel\", expected internally tagged enum Command"},
        Row{"bare_number", outcome<Command>, "4", Br,
            "invalid type: integer `4`, expected internally tagged enum Command"},
        Row{"bare_null", outcome<Command>, "null", Br, "invalid type: null, expected internally tagged enum Command"},
        Row{"bare_bool", outcome<Command>, "false", Br,
            "invalid type: boolean `false`, expected internally tagged enum Command"},
        Row{"unit_ignores_keys", outcome<Command>, R"({"type":"cancel","sessionId":"x","a":[1]})", Br,
            R"({"type":"cancel"})"},
        Row{"unit_tag_not_first", outcome<Command>, R"({"flag":true,"type":"closeSession"})", Br,
            R"({"type":"closeSession"})"},
        Row{"unit_array", outcome<Command>, R"(["cancel"])", Br, R"({"type":"cancel"})"},
        Row{"unit_array_extra", outcome<Command>, R"(["cancel",1])", Br,
            "invalid length 1, expected 0 elements in sequence"},
        Row{"struct_missing_field", outcome<Command>, R"({"type":"rollback"})", Br, "missing field `turns`"},
        Row{"struct_array_short", outcome<Command>, R"(["rollback"])", Br,
            "invalid length 0, expected struct variant Command::Rollback with 1 element"},
        Row{"struct_array_long", outcome<Command>, R"(["rollback",2,3])", Br,
            "invalid length 2, expected 1 element in sequence"},
        Row{"struct_duplicate_field", outcome<Command>, R"({"type":"rollback","turns":2,"turns":2})", Br,
            "duplicate field `turns`"},
        Row{"turns_negative", outcome<Command>, R"({"type":"rollback","turns":-1})", Br,
            "invalid value: integer `-1`, expected usize"},
        Row{"turns_integral_float", outcome<Command>, R"({"type":"rollback","turns":2.0})", Br,
            "invalid type: floating point `2.0`, expected usize"},
        Row{"turns_exponent", outcome<Command>, R"({"type":"rollback","turns":1e3})", Br,
            "invalid type: floating point `1000.0`, expected usize"},
        Row{"turns_text", outcome<Command>, R"({"type":"rollback","turns":"2"})", Br,
            "invalid type: string \"2\", expected usize"},
        Row{"turns_null", outcome<Command>, R"({"type":"rollback","turns":null})", Br,
            "invalid type: null, expected usize"},
        Row{"turns_2_pow_64", outcome<Command>, R"({"type":"rollback","turns":18446744073709551616})", Br,
            "invalid type: floating point `18446744073709552000.0`, expected usize"},
        Row{"turns_max", outcome<Command>, R"({"type":"rollback","turns":18446744073709551615})", Br,
            R"({"type":"rollback","turns":18446744073709551615})"},
        Row{"fork", outcome<Command>, R"(["fork",1])", Br, R"({"type":"fork","turnsToRemove":1})"},
        Row{"respond_empty", outcome<Command>, R"({"type":"respond"})", Br, "missing field `requestId`"},
        Row{"respond_only_option", outcome<Command>, R"({"type":"respond","optionId":"o"})", Br,
            "missing field `requestId`"},
        Row{"respond_array_short", outcome<Command>, R"(["respond","r"])", Br,
            "invalid length 1, expected struct variant Command::Respond with 2 elements"},
        Row{"prompt_null", outcome<Command>, R"({"type":"prompt","prompt":null})", Br,
            "invalid type: null, expected a string"},
        Row{"prompt_empty", outcome<Command>, R"({"type":"prompt","prompt":""})", Br,
            R"({"type":"prompt","prompt":""})"},
        Row{"stop_key_any_value", outcome<Command>, R"({"type":"stopBackgroundWork","key":"plain","controlId":"c"})",
            Br, R"({"type":"stopBackgroundWork","key":"plain","controlId":"c"})"},
        Row{"struct_body_by_index", outcome<Command>, R"([42,{}])", Br, "missing field `type`"},
        Row{"request", outcome<ClientMessage>, request(R"({"type":"cancel","x":1})"), Tr,
            request(R"({"type":"cancel"})")},
        Row{"request_rollback_by_index", outcome<ClientMessage>, request(R"({"type":14,"turns":3})"), Tr,
            request(R"({"type":"rollback","turns":3})")},
        Row{"request_command_string", outcome<ClientMessage>, request(R"("cancel")"), Tr,
            "invalid type: string \"cancel\", expected internally tagged enum Command"},
        Row{"request_bad_session_id", outcome<ClientMessage>,
            R"({"type":"request","requestId":")" + kId + R"(","sessionId":"nope","runtimeId":")" + kId +
                R"(","command":{"type":"cancel"}})",
            Tr, "UUID parsing failed: ..."},
        Row{"request_without_runtime_id", outcome<ClientMessage>,
            R"({"type":"request","requestId":")" + kId + R"(","sessionId":")" + kId + R"(","command":{"type":"cancel"}})",
            Tr, "missing field `runtimeId`"},
        Row{"request_array", outcome<ClientMessage>,
            R"(["request",")" + kId + R"(",")" + kId + R"(",")" + kId + R"(",["cancel"]])", Tr,
            request(R"({"type":"cancel"})")},
        Row{"request_array_short", outcome<ClientMessage>, R"(["request",")" + kId + R"(",")" + kId + R"("])", Tr,
            "invalid length 2, expected struct Request with 4 elements"},
        Row{"request_tag_capitalised", outcome<ClientMessage>, R"({"type":"Request"})", Tr,
            "unknown variant `Request`, expected one of `hello`, `request`, `shutdown` at line 1 column 17"},
        Row{"request_tag_number", outcome<ClientMessage>, R"({"type":1})", Tr,
            "invalid type: integer `1`, expected variant identifier at line 1 column 9"}),
    RowName{});

// A message whose tag stands first is read without buffering it, one whose
// tag comes later is buffered without the members nothing reads. Either way
// the outcome is the buffered reading's: the same values, the same faults at
// the same places, ignored members checked all the same.
std::string request_tag_last(std::string_view command, std::string_view extra = "") {
  // The counterpart of request() with the tag at the end, which forces the reader to hold back
  // members until it knows the message type. `extra` goes between two members here, so it must be
  // empty or end with a comma, the opposite of hello().
  return R"({"requestId":")" + kId + R"(",)" + std::string(extra) + R"("sessionId":")" + kId +
         R"(","runtimeId":")" + kId + R"(","command":)" + std::string(command) + R"(,"type":"request"})";
}

// A skipped member must still be valid JSON. `1e400` is beyond the range of a double and fails
// even under an ignored key, whereas a 30-digit integer passes because it can be kept as a float.
// A lone 0xC3 byte and an encoded surrogate are refused in values and keys alike. The depth limit
// counts from the start of the frame, not of the command: message and command objects take two of
// the 127 levels, so 125 more pass and the 126th fails. Errors inside a command's ignored members
// keep their frame position, such as column 191 for `1e999`.
INSTANTIATE_TEST_SUITE_P(
    IgnoredMembers, ReadingRules,
    testing::Values(
        Row{"tag_first_number_out_of_range", outcome<ClientMessage>, R"({"type":"shutdown","x":1e400})", Tr,
            "number out of range at line 1 column 28"},
        Row{"tag_last_number_out_of_range", outcome<ClientMessage>, R"({"x":-1e400,"type":"shutdown"})", Tr,
            "number out of range at line 1 column 11"},
        Row{"tag_first_huge_integer_kept_as_float", outcome<ClientMessage>,
            R"({"type":"shutdown","x":123456789012345678901234567890})", Tr, R"({"type":"shutdown"})"},
        Row{"tag_last_too_deep", outcome<ClientMessage>, R"({"x":)" + nest(127) + R"(,"type":"shutdown"})", Tr,
            "recursion limit exceeded at line 1 column 132"},
        Row{"tag_first_invalid_utf8", outcome<ClientMessage>, "{\"type\":\"shutdown\",\"x\":[\"\xC3(\"]}", Tr,
            "invalid unicode code point at line 1 column 26"},
        Row{"tag_last_invalid_utf8_in_key", outcome<ClientMessage>, "{\"\xED\xA0\x80\":1,\"type\":\"shutdown\"}",
            Tr, "invalid unicode code point at line 1 column 3"},
        Row{"hello_tag_again_later", outcome<ClientMessage>, hello(R"(,"type":"hello")"), Tr,
            "duplicate field `type` at line 1 column 104"},
        Row{"request_tag_again_later", outcome<ClientMessage>,
            request(R"({"type":"cancel"},"type":"request")"), Tr, "duplicate field `type` at line 1 column 205"},
        Row{"request_tag_last", outcome<ClientMessage>,
            request_tag_last(R"({"x":{"a":[1,"b"]},"type":"rollback","y":[[]],"turns":2})", R"("junk":[0,{"k":[]}],)"),
            Tr, request(R"({"type":"rollback","turns":2})")},
        Row{"request_tag_last_command_out_of_range", outcome<ClientMessage>,
            request_tag_last(R"({"type":"cancel","x":[1e999]})"), Tr, "number out of range at line 1 column 191"},
        Row{"request_command_too_deep", outcome<ClientMessage>, request(R"({"type":"cancel","x":)" + nest(126) + "}"),
            Tr, "recursion limit exceeded at line 1 column 328"},
        Row{"request_command_at_limit", outcome<ClientMessage>, request(R"({"type":"cancel","x":)" + nest(125) + "}"),
            Tr, request(R"({"type":"cancel"})")},
        Row{"request_body_error_after_ignored", outcome<ClientMessage>,
            request(R"({"type":"rollback","x":[0,0,0],"turns":-1})"), Tr, "invalid value: integer `-1`, expected usize"},
        Row{"request_cursor_fields_after_ignored", outcome<ClientMessage>,
            hello(",\"resumeFrom\":[" + cursor("3").substr(0, cursor("3").size() - 1) + ",\"x\":[1e5]}]"), Tr,
            hello_written("[" + cursor("3") + "]")}),
    RowName{});

// Every command in index order, with whether it runs in its session's
// mailbox: written out here rather than taken from the declaration, so that a
// swapped, renamed or re-flagged entry fails.
struct CommandEntry {
  // The exact name on the wire, which is case sensitive; its index is not stored but follows from
  // the entry's place in the table.
  std::string_view tag;
  // Compared with runs_in_session_mailbox for the same index, so changing the flag in the
  // declaration needs a matching change here.
  bool in_session_mailbox;
};
// The place in this table is the number a buffered tag may use: attachSession is 0, cancel 4,
// rollback 14 and closeSession 47. Inserting an entry anywhere but at the end renumbers all that
// follow, and the index rows of CommandTags above have to move with it. The flag cannot be told
// from the name: removeSession runs in the mailbox, while hydrateSession and forkProviderSession
// do not.
constexpr CommandEntry kCommands[] = {
    {"attachSession", true},          {"start", true},
    {"prompt", true},                 {"steer", true},
    {"cancel", true},                 {"cancelComputerUse", true},
    {"refreshBackgroundWork", true},  {"stopBackgroundWork", true},
    {"respond", true},                {"respondUserInput", true},
    {"goal", false},                  {"runComputerTool", true},
    {"rejectComputerTool", true},     {"applyOptions", true},
    {"rollback", true},               {"fork", true},
    {"getSettings", false},           {"updateSettings", false},
    {"probeProvider", false},         {"fetchPlanUsage", false},
    {"probeComputerPermissions", false}, {"loadUsageHistory", false},
    {"loadSkills", false},            {"setSkillsEnabled", false},
    {"trashSkills", false},           {"loadTaskState", false},
    {"saveTaskState", false},         {"removeSession", true},
    {"hydrateSession", false},        {"searchSessionMessages", false},
    {"loadComposerDrafts", false},    {"saveComposerDrafts", false},
    {"applyComposerDraftChanges", false}, {"storeBlob", false},
    {"importAttachment", false},      {"importPathAttachment", false},
    {"readBlob", false},              {"readAttachment", false},
    {"sweepBlobs", false},            {"forkSessionFromResponse", true},
    {"rewindSessionToMessage", true}, {"forkProviderSession", false},
    {"workspace", false},             {"openTerminal", true},
    {"writeTerminal", true},          {"resizeTerminal", true},
    {"closeTerminal", true},          {"closeSession", true},
};

TEST(CommandTags, UnknownTagListsAll48InOrder) {
  // Ties the length of the table to the declaration. Without it a command added at the end of the
  // declaration would have no entry here, and the loop in the next test, which runs over the
  // table, would pass it by.
  ASSERT_EQ(command_count, std::size(kCommands));
  // The parsed tree is a temporary that is gone after this statement, so the result read from it
  // has to hold its own data.
  auto r = json::read_buffered<Command>(json::parse(R"({"type":"nope"})").value());
  ASSERT_FALSE(r);
  std::string expected = "unknown variant `nope`, expected one of ";
  // Rebuilds the full list from the table, with a separator before every entry except the first.
  // Comparing the whole message checks both the names and their order, so two swapped tags fail
  // here.
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    if (i) expected += ", ";
    expected += "`" + std::string(kCommands[i].tag) + "`";
  }
  EXPECT_EQ(r.error().message(), expected);
}

// Checks the three ways of naming a command against each other for every entry: the tag, the index
// and the position of the alternative in the Command variant. If one of them were reordered alone,
// a number sent by a client would select a different command from the one its tag names.
TEST(CommandTags, EachTagAndIndexNameTheSameCommand) {
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    SCOPED_TRACE(kCommands[i].tag);
    EXPECT_EQ(command_tag(i), kCommands[i].tag);
    EXPECT_EQ(runs_in_session_mailbox(i), kCommands[i].in_session_mailbox);
    // A struct variant's empty array form fails the same way by tag and by index.
    auto by_tag = json::read_buffered<Command>(json::parse("[\"" + std::string(kCommands[i].tag) + "\"]").value());
    // Only the tag is given, as a one-element array such as `["rollback"]` and `[14]`. A command
    // without fields, such as cancel, reads successfully and its variant index can be checked. One
    // with fields fails, but its length error names the variant, as in "expected struct variant
    // Command::Rollback with 1 element", so equal messages still show that both forms reached the
    // same command.
    auto by_index = json::read_buffered<Command>(json::parse("[" + std::to_string(i) + "]").value());
    // This must stop the test on a mismatch, because the branches below use the value or the error
    // of both results on the strength of by_tag alone.
    ASSERT_EQ(by_tag.has_value(), by_index.has_value());
    if (by_tag) {
      EXPECT_EQ(by_tag->index(), i);
      EXPECT_EQ(by_index->index(), i);
      // Goes back from the command that was read to its tag, using the overload that takes a
      // Command, while the call above takes an index.
      EXPECT_EQ(command_tag(*by_tag), kCommands[i].tag);
    } else {
      EXPECT_EQ(by_tag.error().message(), by_index.error().message());
    }
  }
  // An index one past the end, here 48, answers false instead of failing, so a caller gets "not in
  // the mailbox" for a command that does not exist.
  EXPECT_FALSE(runs_in_session_mailbox(std::size(kCommands)));
  auto cancel = json::read_buffered<Command>(json::parse(R"({"type":"cancel"})").value());
  ASSERT_TRUE(cancel);
  // The loop compares positions and names only. This checks that the tag leads to the intended C++
  // type, and the next line that a command without fields is written as just its tag.
  EXPECT_TRUE(std::holds_alternative<command::Cancel>(*cancel));
  EXPECT_EQ(json::to_string(*cancel).value(), R"({"type":"cancel"})");
}

TEST(ClientMessageText, ParsesThroughTheEntryPoint) {
  // Runs a complete hello with one cursor through the function that takes frame text, and looks at
  // the fields of the record itself, where the tables above compare only the text it is written
  // back as.
  auto m = parse_client_message_text(hello(",\"resumeFrom\":[" + cursor("7") + "]"));
  ASSERT_TRUE(m);
  // std::get throws if the message is another alternative, so a wrongly chosen variant fails the
  // test here.
  const auto& h = std::get<Hello>(*m);
  EXPECT_EQ(h.protocol_version, 4u);
  // Has to stop the test when the count is wrong, since the next lines index the first cursor.
  ASSERT_EQ(h.resume_from.size(), 1u);
  EXPECT_EQ(h.resume_from[0].sequence, 7u);
  // The epoch is held as a UUID and not as the input string, so it is turned back into text; the
  // result equals kId because kId is already in the lower-case hyphenated form.
  EXPECT_EQ(h.resume_from[0].epoch.to_string(), kId);
}

}  // namespace
}  // namespace orvo::protocol
