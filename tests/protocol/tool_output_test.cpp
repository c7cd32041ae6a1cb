/*
 * Checks how raw tool output is turned into the text kept on an activity. The main table drives
 * the whole path, from the output string through with_activity_output to the item's output field;
 * the remaining tests call the extraction and classification helpers directly on JSON values.
 * Tables loop over rows, so one failing row does not hide those after it.
 */
#include "protocol/tool_output.hpp"

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "protocol/activity_builder.hpp"

namespace orvo::protocol {
namespace {

using enum ActivityKind;

TEST(ToolOutput, Table) {
  struct Case {
    std::string_view label;
    ActivityKind kind;
    std::optional<std::string> output;
    // nullopt means the item ends up with no output, which blank text and an empty result both
    // give; it differs from an empty string.
    std::optional<std::string> want;
  };
  // Text parts are trimmed, then joined: stdout and stderr by one newline, content blocks by a
  // blank line. The image is dropped, so "one" and " two " end up with just an empty line between
  // them. A string inside a result is itself tried as JSON, which is how "inner" is reached. Text
  // that is no result is kept, merely trimmed.
  const Case cases[] = {
      {"stdout and stderr", command, R"({"stdout":"l1\nl2\n","stderr":"  err\n"})", "l1\nl2\nerr"},
      {"blank stdout", command, R"({"stdout":" ","stderr":"err"})", "err"},
      {"text blocks and an image", file_change,
       R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"AA"},{"type":"text","text":" two "}]})",
       "one\n\ntwo"},
      {"bare array", command, "  [1, 2]  ", "[1, 2]"},
      {"structured content wins, repeated key once",
       command, R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"a":1,"b":{"c":true,"c":false},"a":2}})",
       "{\n  \"a\": 2,\n  \"b\": {\n    \"c\": false\n  }\n}"},
      {"structured content string", command, R"({"structuredContent":"hi\n"})", R"("hi\n")"},
      {"aggregated output", command, R"({"aggregatedOutput":"  all  ","stdout":"no"})", "all"},
      {"not a result", command, R"(  {"files":["a"]} )", R"({"files":["a"]})"},
      {"plain text", command, "  plain  ", "plain"},
      {"blank", command, " \n ", std::nullopt},
      {"absent", command, std::nullopt, std::nullopt},
      {"other kinds untouched", file_read, R"(  {"stdout":"x"}  )", R"(  {"stdout":"x"}  )"},
      {"type tool_result", command, R"({"type":"tool_result","content":"ok"})", "ok"},
      {"type Tool-Output", command, R"({"type":"Tool-Output","output":"ok"})", "ok"},
      {"type image is no result", command, R"({"type":"image","content":"x"})", R"({"type":"image","content":"x"})"},
      {"string holding a result", command, R"({"result":"{\"stdout\":\"inner\"}","isError":false})", "inner"},
      {"string holding other JSON", command, R"({"result":" {\"a\":1} ","is_error":false})", R"({"a":1})"},
      {"number", command, R"({"result":42,"isError":false})", "42"},
      {"null element", command, R"({"content":[null,{"type":"text","text":"a"}],"isError":true})", "null\n\na"},
      {"object element as JSON", command, R"({"content":[{"type":"text","text":"a"},{"type":"file","name":"n"}]})",
       "a\n\n{\n  \"type\": \"file\",\n  \"name\": \"n\"\n}"},
      {"result found to be empty", command, R"({"toolCallId":"c1","content":[]})", std::nullopt},
      {"last of repeated keys", command, R"({"stdout":"first","stdout":"last"})", "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto item = with_activity_output(new_activity_item({}, c.kind, "t", {}, true), c.output);
    EXPECT_EQ(item.output, c.want);
  }
}

json::Value parsed_value(std::string_view text) {
  auto v = json::parse(text);
  // ASSERT cannot be used in a function that returns a value, so a failed parse is recorded and a
  // default value handed back.
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(ToolOutput, DepthLimit) {
  // The second argument is the depth already reached; 6 is the last one still read.
  EXPECT_EQ(extract_tool_result_text(json::Value("x"), 7), std::nullopt);
  EXPECT_EQ(extract_tool_result_text(json::Value("x"), 6), "x");
  // Each wrapper is one extraction step: the text under six is read, the
  // one under seven is lost.
  auto wrapped = [](int n) {
    // Starts as a JSON string and gains one object layer per pass: two passes give
    // {"isError":false,"output":{"isError":false,"output":"x"}}.
    std::string text = "\"x\"";
    for (int i = 0; i < n; ++i) text = R"({"isError":false,"output":)" + text + "}";
    return text;
  };
  EXPECT_EQ(extract_tool_result_text(parsed_value(wrapped(6))), "x");
  EXPECT_EQ(extract_tool_result_text(parsed_value(wrapped(7))), std::nullopt);
}

TEST(ToolOutput, ImageItems) {
  struct Case {
    std::string_view json;
    bool image;
  };
  // A `mime` key that is present but not a string still hides `mimeType`, so the fourth row is no
  // image. Type names are matched with their case.
  const Case cases[] = {
      {R"({"type":"image"})", true},
      {R"({"type":"inputImage"})", true},
      {R"({"type":"file","mimeType":"image/png"})", true},
      {R"({"type":"file","mime":1,"mimeType":"image/png"})", false},
      {R"({"type":"file","mime_type":"text/plain"})", false},
      {R"({"type":"Image"})", false},
      {R"(["image"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_item(parsed_value(c.json)), c.image) << c.json;
}

TEST(ToolOutput, LooksLikeResult) {
  struct Case {
    std::string_view json;
    bool result;
  };
  // A key like `stderr` counts by presence, even when null, but `content` needs support: an error
  // flag beside it, or a non-empty array whose elements carry a `type`. One element without it, as
  // in the eighth row, is enough to refuse.
  const Case cases[] = {
      {R"({"stderr":null})", true},
      {R"({"tool_call_id":1})", true},
      {R"({"content":"x","is_error":true})", true},
      {R"({"content":"x"})", false},
      {R"({"type":"command-output"})", true},
      {R"({"type":"image"})", false},
      {R"({"content":[{"type":"x"},{"type":"y"}]})", true},
      {R"({"content":[{"type":"x"},{"kind":"y"}]})", false},
      {R"({"content":[]})", false},
      {R"([{"stdout":"x"}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_tool_result(parsed_value(c.json)), c.result) << c.json;
}

}  // namespace
}  // namespace orvo::protocol
