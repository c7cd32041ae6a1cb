/*
 * Tables of small inputs pin down how tool results and provider output become display text, image
 * addresses and token counts. JSON cases go through one parse helper and then into the function
 * under test, and the expected values spell out which key wins, what is trimmed and what counts as
 * absent. Blank text becomes no value rather than an empty string in titles, outputs and option
 * descriptions. Length limits count characters, not bytes, and the mark for cut text comes on top
 * of the limit.
 */
#include "providers/common/tool_results.hpp"

#include <gtest/gtest.h>

#include "providers/common/provider_text.hpp"
#include "json/text_reader.hpp"

namespace orvo::providers {
namespace {

// Bad JSON in a table is recorded as a failure, and a default value is returned so that the
// remaining cases still run.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

const std::string kNotice = "\n\n\u2026 output truncated";

TEST(ToolResults, CallTitle) {
  struct Case {
    const char* input;
    std::optional<std::string> title;
  };
  // The nearest title key decides, even when its value is unusable: 5 or null gives no title and
  // the nested objects are not tried. An arguments object without a title is passed over for
  // input, but one with title 3 ends the search. Among repeated keys the last value counts, so
  // "text" followed by 7 gives nothing.
  const Case cases[] = {
      {R"({"title": "  Run tests "})", "Run tests"},
      {R"({"title": 5, "input": {"title": "ignored"}})", std::nullopt},
      {R"({"title": null, "arguments": {"title": "ignored"}})", std::nullopt},
      {R"({"title": "first", "title": "last"})", "last"},
      {R"({"title": "text", "title": 7})", std::nullopt},
      {R"({"arguments": {"x": 1}, "input": {"title": "from input"}})", "from input"},
      {R"({"arguments": {"title": 3}, "input": {"title": "not reached"}})", std::nullopt},
      {R"({"tool_input": {"title": " t "}})", "t"},
      {R"({"input": {"title": "   "}})", std::nullopt},
      {R"(["title"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parse(c.input);
    EXPECT_EQ(find_tool_call_title(&value), c.title) << c.input;
  }
  // A call without any input is allowed and has no title.
  EXPECT_EQ(find_tool_call_title(nullptr), std::nullopt);
}

TEST(ToolResults, TruncateOutput) {
  const std::string e_acute = "\u00e9";
  // 16000 two-byte characters are 32000 bytes and must pass uncut. The emoji makes 16001
  // characters, so it alone is cut off.
  std::string multi_16000, multi_16001;
  for (int i = 0; i < 16000; ++i) multi_16000 += e_acute;
  multi_16001 = multi_16000 + "\U0001F600";
  struct Case {
    std::string input;
    std::optional<std::string> output;
  };
  // Trimming comes before counting: the padded 20000 letters keep 16000 of them, with no place
  // lost to the leading space.
  const Case cases[] = {
      {" \n\t ", std::nullopt},
      {"  kept  ", "kept"},
      {std::string(16000, 'x'), std::string(16000, 'x')},
      {std::string(16001, 'x'), std::string(16000, 'x') + kNotice},
      {" " + std::string(20000, 'y') + " ", std::string(16000, 'y') + kNotice},
      {multi_16000, multi_16000},
      {multi_16001, multi_16000 + kNotice},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_activity_output(c.input), c.output) << c.input.substr(0, 20);
}

TEST(ToolResults, ResultToActivity) {
  struct Case {
    const char* name;
    const char* result;
    // A second place to look for images, besides the result itself. An image found in both is
    // listed once.
    const char* images;  // image source, or null
    bool failed;
    std::optional<std::string> output;
    std::vector<std::string> image_urls;
    // Set for failed calls: the first non-blank line of the output, trimmed by itself. The output
    // is trimmed only at its outer ends, so it keeps the two spaces after "boom here".
    std::optional<std::string> detail;
  };
  // Text blocks are joined by a blank line, and a result without recognised text is printed as
  // indented JSON. An image in a content list leaves no text, whereas a lone image object is both
  // printed and turned into an address. Image data without a media type is taken as image/png. For
  // a file, a mime of 5 settles the matter, so the valid mimeType after it is not used.
  const Case cases[] = {
      {"string", R"("  done  ")", nullptr, false, "done", {}, std::nullopt},
      {"blank string", R"("   ")", nullptr, false, std::nullopt, {}, std::nullopt},
      {"text and image blocks",
       R"({"content": [{"type": "text", "text": "a"}, {"type": "image", "data": "QUJD", "mimeType": "image/jpeg"}]})",
       nullptr, false, "a", {"data:image/jpeg;base64,QUJD"}, std::nullopt},
      {"structured content wins, images still read",
       R"({"structuredContent": {"k": 1}, "content": [{"type": "image", "url": "https://x/i.png"}]})", nullptr,
       false, "{\n  \"k\": 1\n}", {"https://x/i.png"}, std::nullopt},
      {"nested content, joined blocks", R"({"content": {"content": ["one", {"type": "text", "text": "two"}, 3]}})",
       nullptr, false, "one\n\ntwo\n\n3", {}, std::nullopt},
      {"only images gives no output", R"([{"type": "image", "data": "QQ=="}])", nullptr, false, std::nullopt,
       {"data:image/png;base64,QQ=="}, std::nullopt},
      {"number", "42", nullptr, false, "42", {}, std::nullopt},
      {"null result", "null", nullptr, false, std::nullopt, {}, std::nullopt},
      {"repeated keys: first place, last value", R"({"b": 1, "a": 2, "b": 3})", nullptr, false,
       "{\n  \"b\": 3,\n  \"a\": 2\n}", {}, std::nullopt},
      {"failed: first non-blank line", R"("\n  \n  boom here  \nmore")", nullptr, true, "boom here  \nmore", {},
       "boom here"},
      {"source data without media type", R"({"type": "image", "source": {"data": "QUJD"}})", nullptr, false,
       "{\n  \"type\": \"image\",\n  \"source\": {\n    \"data\": \"QUJD\"\n  }\n}",
       {"data:image/png;base64,QUJD"}, std::nullopt},
      {"same image twice", R"({"content": [{"type": "image", "url": "u"}]})", R"([{"type": "image", "url": "u"}])",
       false, std::nullopt, {"u"}, std::nullopt},
      {"a non-string mime does not fall through",
       R"({"files": [{"type": "file", "mime": 5, "mimeType": "image/png", "data": "QQ"}]})", nullptr, false,
       "{\n  \"files\": [\n    {\n      \"type\": \"file\",\n      \"mime\": 5,\n      \"mimeType\": \"image/png\",\n"
       "      \"data\": \"QQ\"\n    }\n  ]\n}",
       {}, std::nullopt},
      {"file with image mime, from attachments and result",
       R"({"attachments": [{"type": "file", "mime_type": "image/gif", "data": "R0"}], "result": {"type": "inputImage", "image_url": "v"}})",
       nullptr, false,
       "{\n  \"attachments\": [\n    {\n      \"type\": \"file\",\n      \"mime_type\": \"image/gif\",\n"
       "      \"data\": \"R0\"\n    }\n  ],\n  \"result\": {\n    \"type\": \"inputImage\",\n"
       "    \"image_url\": \"v\"\n  }\n}", {"data:image/gif;base64,R0", "v"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(c.result);
    // Declared outside the condition so that the value outlives the call that receives a pointer
    // to it. Cases without images pass null.
    std::optional<json::Value> images;
    if (c.images) images = parse(c.images);
    auto item = tool_result_to_activity("call-1", protocol::ActivityKind::tool, "Tool", nullptr, &result,
                                        images ? &*images : nullptr, c.failed, true);
    EXPECT_EQ(item.output, c.output);
    EXPECT_EQ(item.image_urls, c.image_urls);
    EXPECT_EQ(item.detail, c.detail);
    EXPECT_EQ(item.failed, c.failed);
    EXPECT_EQ(item.source_id, "call-1");
    EXPECT_TRUE(item.complete);
  }
}

TEST(ToolResults, ArgumentsBecomeCommandDetail) {
  auto arguments = parse(R"({"command": "ls -la"})");
  auto result = parse(R"("listing")");
  // The two closing flags are failed and complete, and the absent id shows that a result need not
  // belong to a known call.
  auto item = tool_result_to_activity(std::nullopt, protocol::ActivityKind::command, "Bash", &arguments, &result,
                                      nullptr, false, false);
  // The pretty arguments text is read back as a command line.
  EXPECT_EQ(item.arguments, "ls -la");
  EXPECT_EQ(item.output, "listing");
  EXPECT_FALSE(item.complete);
}

// Three of the six entries survive, in their order. A blank label, a label that is not a string
// and a bare string are dropped, while a blank or empty description merely becomes absent.
TEST(ToolResults, QuestionOptions) {
  auto options = parse(R"([{"label": "  Yes ", "description": " "}, {"label": " "}, "plain",
      {"label": "No", "description": ""}, {"label": "Maybe", "description": " later "}, {"label": 3}])");
  auto read = read_question_options(options.as_array());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], (protocol::UserInputOption{"Yes", std::nullopt}));
  EXPECT_EQ(read[1], (protocol::UserInputOption{"No", std::nullopt}));
  EXPECT_EQ(read[2], (protocol::UserInputOption{"Maybe", "later"}));
}

TEST(ProviderText, TokenUsage) {
  struct Case {
    const char* usage;
    std::optional<std::uint64_t> tokens;
  };
  // The first case adds all four counts: 10 + 20 + 5 + 3 = 38. Iterations replace the outer
  // counts, giving 7 rather than 13, unless the list is empty; an entry that is not an object
  // gives no answer instead of falling back to 4. Negative numbers, strings and 3.0 add nothing, a
  // total of zero is absent, and a sum too large for 64 bits stops at the maximum.
  const Case cases[] = {
      {R"({"input_tokens": 10, "cache_read_input_tokens": 20, "cache_creation_input_tokens": 5, "output_tokens": 3})",
       38},
      {R"({"input_tokens": 10, "output_tokens": 3, "iterations": [{"input_tokens": 1}, {"input_tokens": 7}]})", 7},
      {R"({"input_tokens": 10, "iterations": []})", 10},
      {R"({"input_tokens": 0})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"input_tokens": 4, "iterations": [5]})", std::nullopt},
      {R"({"input_tokens": 2, "output_tokens": 3.0})", 2},
      {R"({"input_tokens": -4, "output_tokens": "9", "cache_read_input_tokens": 1})", 1},
      {R"({"input_tokens": 18446744073709551615, "output_tokens": 18446744073709551615})", UINT64_MAX},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stream_token_usage(parse(c.usage)), c.tokens) << c.usage;
}

TEST(ProviderText, StderrError) {
  const std::string long_error = "error:" + std::string(500, 'z');
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> text;
  };
  // A line that starts with "error:" in any case stands alone and is cut at 400 characters. A line
  // with the word elsewhere brings up to five following lines, trimmed and without blanks, and the
  // whole is cut at 800: "an error " has 9 characters, which leaves 791 for the q's.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"all fine", "warning"}, std::nullopt},
      {{"starting", "  Error: bad key  ", "more"}, "Error: bad key"},
      {{"warn", "Unhandled ERROR in task", "", "  at a.js:1", "  at b.js:2"},
       "Unhandled ERROR in task\nat a.js:1\nat b.js:2"},
      {{"ERRORS", "one", "two", "three", "four", "five", "six"}, "ERRORS\none\ntwo\nthree\nfour\nfive"},
      {{long_error}, long_error.substr(0, 400) + "\u2026"},
      {{"an error " + std::string(900, 'q'), "next"}, "an error " + std::string(791, 'q') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_stderr_error(c.lines), c.text);
}

TEST(ProviderText, TruncateChars) {
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  // The ellipsis is not counted, so a limit of 3 can return 4 characters. Text of exactly the
  // limit gets none.
  EXPECT_EQ(truncate_chars("abcd", 3), "abc\u2026");
  EXPECT_EQ(truncate_chars("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(truncate_chars("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
  EXPECT_EQ(truncate_chars("", 0), "");
}

}  // namespace
}  // namespace orvo::providers
