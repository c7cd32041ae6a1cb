// The pure readers and conversions of the Codex driver.

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "providers/codex/citations.hpp"
#include "providers/codex/item_fields.hpp"
#include "providers/codex/values.hpp"
#include "tests/support/json_value.hpp"

namespace orvo::providers::codex {
namespace {

using test_support::parse;

// Digits with at most one plus before them become a number if they fit 64 unsigned bits; other
// text stays a JSON string, unchanged. 18446744073709551615 is 2^64 - 1 and still fits, the next
// value does not. Plus and leading zeros are lost: 007 gives 7.
TEST(CodexValues, RequestIdValueIsANumberOnlyForUnsignedDecimals) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"42", "42"},
      {"+42", "42"},
      {"007", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", R"("18446744073709551616")"},
      {"-42", R"("-42")"},
      {"4x", R"("4x")"},
      {" 42", R"(" 42")"},
      {"", R"("")"},
      {"+", R"("+")"},
      {"-", R"("-")"},
      {"++1", R"("++1")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(codex_request_id_value(c.text)), c.json) << c.text;
}

TEST(CodexValues, RequestIdTextAndTexts) {
  // A string id comes out bare, without JSON quotes, so codex_request_id_value would turn this one
  // back into a number.
  EXPECT_EQ(codex_request_id_text(json::Value("42")), "42");
  EXPECT_EQ(codex_request_id_text(json::Value(7)), "7");
  EXPECT_EQ(codex_request_id_text(json::Value()), "null");
  EXPECT_EQ(json_quote_path(R"(C:\Users\a "b"\x)"), R"("C:\\Users\\a \"b\"\\x")");
  const auto blanks = json::Value("   ");
  const auto padded = json::Value("  t  ");
  const auto number = json::Value(3);
  // Blank text counts as none, and a number is not taken for text.
  EXPECT_EQ(trimmed_nonempty_text(&blanks), std::nullopt);
  EXPECT_EQ(trimmed_nonempty_text(&number), std::nullopt);
  EXPECT_EQ(trimmed_nonempty_text(&padded), "t");
  // Ids follow looser rules: a number is turned into text, and blanks are kept.
  EXPECT_EQ(id_text(&number), "3");
  EXPECT_EQ(id_text(&blanks), "   ");
}

TEST(CodexItemFields, ReplyBuilders) {
  EXPECT_TRUE(build_rollback_reply(std::nullopt));
  EXPECT_EQ(build_rollback_reply("no").error(), "no");
  // The error wins over a result in the same message, so the thread id is not used.
  const auto with_both = parse(R"({"error":{"message":"bad"},"result":{"thread":{"id":"t"}}})");
  EXPECT_EQ(build_fork_reply("bad", with_both).error(), "bad");
  // An empty id is still a string and passes, while the number 5 below does not. The false says
  // that the copy has not been let go of yet.
  EXPECT_EQ(build_fork_reply(std::nullopt, parse(R"({"result":{"thread":{"id":""}}})")).value(), (ForkedThread{"", false}));
  EXPECT_EQ(build_fork_reply(std::nullopt, parse(R"({"result":{"thread":{"id":5}}})")).error(),
            "Codex returned no forked thread ID.");
}

TEST(CodexItemFields, ItemIdsWalkEveryArrayInOrder) {
  // t1 and the empty string are kept; 3 is no object, 7 is no string and the last element has no
  // id.
  const auto a = parse(R"([{"id":"t1"},3,{"id":7},{"id":""},{"x":1}])");
  const auto b = parse(R"([{"id":"t2"}])");
  const auto not_array = parse(R"({"id":"x"})");
  // The object and the null pointer are passed over without ending the walk.
  EXPECT_EQ(next_item_id({&a, &not_array, nullptr, &b}), (std::vector<std::string>{"t1", "", "t2"}));
}

TEST(CodexItemFields, ContentTexts) {
  // Image blocks give nothing, and the two text blocks without any text give one empty entry
  // between them. 42 and the bare empty string are written as JSON, hence the pair of quotes.
  const auto content = parse(R"([{"type":"text","text":"hi"},{"type":"image","url":"u"},42,{"type":"text","text":""},
    {"type":"text"},"",{"type":"inputImage"},{"type":"other","v":[1]}])");
  EXPECT_EQ(next_content_text(&content),
            (std::vector<std::string>{"hi", "42", "", R"("")", "{\n  \"type\": \"other\",\n  \"v\": [\n    1\n  ]\n}"}));
  // One string beyond the size limit stays one entry, cut and ended by the notice.
  const auto long_block = json::Value(json::Array{json::Value(std::string(20000, 'x'))});
  const auto texts = next_content_text(&long_block);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].ends_with("\n\n\u2026 output truncated"));
}

TEST(CodexItemFields, InputImageUrls) {
  // An address wins over data, so BBB is not used, and image_url wins over url. A null imageUrl
  // counts as missing. A mimeType that is no string gives image/png without a look at mime_type,
  // as DDD shows; EEE has no mimeType, so its mime_type counts.
  const auto input = parse(R"([
    {"type":"image","imageUrl":null,"data":"AAA"},
    {"type":"inputImage","imageUrl":null},
    {"type":"image","url":"https://x/1.png","data":"BBB"},
    {"type":"image","image_url":"https://x/2.png","url":"https://x/3.png"},
    {"type":"image","data":"CCC","mimeType":"image/jpeg"},
    {"type":"image","data":"DDD","mimeType":5,"mime_type":"image/gif"},
    {"type":"image","data":"EEE","mime_type":"image/gif"},
    {"type":"text","url":"https://x/no.png"}])");
  EXPECT_EQ(next_input_image_url(&input),
            (std::vector<std::string>{"data:image/png;base64,AAA", "https://x/1.png", "https://x/2.png",
                                      "data:image/jpeg;base64,CCC", "data:image/png;base64,DDD",
                                      "data:image/gif;base64,EEE"}));
}

TEST(CodexItemFields, UserInputQuestions) {
  const auto questions = parse(R"([
    {"question":"  First?  ","header":"   ","multiSelect":true,
     "options":[{"label":" A ","description":" a "},{"label":"  "},{"label":"B","description":" "}]},
    {"question":"   ","id":"skipped"},
    {"question":"Third?","header":" H ","id":""},
    {"question":"Fourth?","id":"q4"},
    {"question":"Fifth?","id":7}])");
  const auto read = next_user_input_question(&questions);
  ASSERT_EQ(read.size(), 4u);
  // Without a string id the position in Codex's list is used. It counts dropped questions too, so
  // the fifth question becomes question-4 although it is the fourth one read.
  EXPECT_EQ(read[0].id, "question-0");
  EXPECT_EQ(read[0].question, "First?");
  // A blank header is replaced, while one with text keeps its blanks, as " H " does below.
  EXPECT_EQ(read[0].header, "Question");
  EXPECT_FALSE(read[0].multi_select);
  // An option with a blank label is dropped; a blank description becomes none.
  EXPECT_EQ(read[0].options, (std::vector<protocol::UserInputOption>{{"A", "a"}, {"B", std::nullopt}}));
  // An empty id is Codex's own and is kept for the answer.
  EXPECT_EQ(read[1].id, "");
  EXPECT_EQ(read[1].header, " H ");
  EXPECT_EQ(read[2].id, "q4");
  EXPECT_EQ(read[3].id, "question-4");
}

TEST(CodexItemFields, BackgroundTerminals) {
  struct Case {
    const char* element;
    // No value means that the element must be refused; the rest of such a row is not compared.
    std::optional<std::string> provider_id;
    std::string control_id;
    std::optional<std::string> detail;
    std::string command;
  };
  // itemId is taken before id, but a null itemId does not fall back to id. The detail skips
  // missing values and an osPid of -1. Memory is rssKb / 1024 and at least 0.1: 2048 gives 2.0,
  // while 50 gives about 0.049 and is shown as 0.1.
  const std::vector<Case> cases = {
      {R"({"itemId":"item-1","id":"other","processId":4242,"command":"npm run dev","osPid":77,"cpuPercent":3,"rssKb":2048})",
       "item-1", "4242", "PID 77  \u00b7  CPU 3.0%  \u00b7  2.0 MB", "npm run dev"},
      {R"({"id":9,"processId":"p","rssKb":50,"osPid":-1,"cpuPercent":12.345})", "9", "p", "CPU 12.3%  \u00b7  0.1 MB",
       "Process"},
      {R"({"id":"x","processId":"p","rssKb":0})", "x", "p", "0.1 MB", "Process"},
      {R"({"itemId":"i","processId":"p"})", "i", "p", std::nullopt, "Process"},
      {R"({"itemId":null,"id":"i","processId":"p"})", std::nullopt, "", std::nullopt, ""},
      {R"({"itemId":"i"})", std::nullopt, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto element = parse(c.element);
    auto item = background_terminal_item(element);
    ASSERT_EQ(item.has_value(), c.provider_id.has_value()) << c.element;
    if (!item) continue;
    EXPECT_EQ(item->key.provider_id, *c.provider_id);
    EXPECT_EQ(item->key.kind, protocol::BackgroundWorkKind::process);
    EXPECT_EQ(item->control_id, c.control_id);
    EXPECT_EQ(item->detail, c.detail) << c.element;
    EXPECT_EQ(item->title, c.command);
    EXPECT_EQ(item->command, c.command);
    EXPECT_EQ(item->status, protocol::BackgroundWorkStatus::running);
    EXPECT_TRUE(item->background);
    EXPECT_TRUE(item->can_stop);
    // The elements carry no start time, so there is no exact value to compare with.
    EXPECT_GT(item->started_at_ms, 0u);
  }
  // The second element has no processId and is dropped without harm to the first, whose empty cwd
  // is kept as text.
  const auto list = parse(R"([{"itemId":"a","processId":1,"cwd":""},{"itemId":"b"}])");
  const auto items = collect_background_terminals({&list});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].cwd, "");
}

TEST(CodexItemFields, SubagentStates) {
  const auto states = parse(R"({"th-1":{"status":"shutdown","message":""},"th-2":{"status":"pendingInit","message":"m"},
    "th-3":{"status":"errored"},"th-4":{"status":"notFound"},"th-5":{"status":"interrupted"},"th-6":{"status":7},
    "th-7":{"status":"completed"},"th-8":{}})");
  // Title and role of the items come from the call, as the states hold just status and message.
  SubagentCallDescription call{"Explore", "act-1", "explorer", "gpt", "parent"};
  const auto items = subagent_state_item(&states, call);
  using S = protocol::BackgroundWorkStatus;
  // shutdown counts as completed, and notFound as failed like errored. A status that is missing or
  // no string leaves the agent running.
  const std::vector<S> expected = {S::completed, S::starting, S::failed, S::failed, S::stopped,
                                   S::running,   S::completed, S::running};
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].status, expected[i]) << i;
    EXPECT_EQ(items[i].key.kind, protocol::BackgroundWorkKind::subagent);
    EXPECT_EQ(items[i].key.provider_id, "th-" + std::to_string(i + 1));
    EXPECT_EQ(items[i].title, "Explore");
    EXPECT_EQ(items[i].role, "explorer");
    EXPECT_TRUE(items[i].background);
    EXPECT_FALSE(items[i].can_stop);
  }
  EXPECT_EQ(items[0].detail, std::nullopt);
  EXPECT_EQ(items[1].detail, "m");
  const auto not_object = parse("[1]");
  EXPECT_TRUE(subagent_state_item(&not_object, call).empty());
}

// ---------------------------------------------------------------- citations

const std::string kOpen = "\xee\x88\x80";
const std::string kClose = "\xee\x88\x81";
const std::string kSep = "\xee\x88\x82";

// The kind comes first, then the ids: span({"cite", "ref-a"}) is the open marker, cite, the
// separator, ref-a and the close marker.
std::string span(const std::vector<std::string>& parts) {
  std::string text = kOpen;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? kSep : "") + parts[i];
  return text + kClose;
}

// Of the six results ref-a, ref-b and ref-e can be cited. A ref_id that is present but no string
// keeps refId from being read, so ref-c is unknown, and ref-d has an empty address.
CodexTurnTextState recorded_state() {
  CodexTurnTextState state;
  record_codex_web_search_results(
      state, parse(R"j({"type":"webSearch","results":[{"ref_id":"ref-a","url":"https://a.example/x_(y)"},
        {"refId":"ref-b","url":"https://b.example"},{"ref_id":5,"refId":"ref-c","url":"https://c.example"},
        {"ref_id":"ref-d","url":""},"junk",{"ref_id":"ref-e","url":"https://e.example\\z"}]})j"));
  return state;
}

TEST(CodexCitations, SpansBecomeNumberedLinks) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::vector<std::string> shown;
  };
  // Numbers follow the order of first citation, not of recording: ref-b, cited first, is 1, ref-a
  // is 2, and ref-b later is 1 again. A link gets a blank before it unless white space or the
  // start of the output precedes it; in the split case "See" went out with an earlier delta, so
  // the link has none.
  const std::vector<Case> cases = {
      {"one span", {"See" + span({"cite", "ref-a"}) + "."}, {R"(See [1](https://a.example/x_\(y\)).)"}},
      {"split over three deltas",
       {"See" + kOpen + "ci", "te" + kSep + "re", "f-a" + kClose + "."},
       {"See", "", R"([1](https://a.example/x_\(y\)).)"}},
      {"same source keeps its number, a new one counts on",
       {span({"cite", "ref-b"}) + " and " + span({"cite", "ref-a"}) + " again " + span({"cite", "ref-b"})},
       {R"([1](https://b.example) and [2](https://a.example/x_\(y\)) again [1](https://b.example))"}},
      {"unknown ids are skipped without a number",
       {"x" + span({"cite", "ref-b", "ref-c", "ref-d", "ref-a"})},
       {R"(x [1](https://b.example) [2](https://a.example/x_\(y\)))"}},
      {"other kinds of span vanish", {"a " + span({"image", "ref-a"}) + "b"}, {"a b"}},
      {"a span of unknown ids adds nothing", {"a" + span({"cite", "nope"}) + "b"}, {"ab"}},
      {"no blank after white space", {"a\n" + span({"cite", "ref-b"})}, {"a\n[1](https://b.example)"}},
      {"backslashes escaped", {span({"cite", "ref-e"})}, {R"([1](https://e.example\\z))"}},
  };
  for (const auto& c : cases) {
    // Numbers and held text live in the state, so the deltas of a case share one and the next case
    // starts afresh.
    auto state = recorded_state();
    std::vector<std::string> shown;
    for (const auto& delta : c.deltas) shown.push_back(rewrite_codex_citations(state, delta));
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

TEST(CodexCitations, ResetStartsNumberingAgainAndDropsHeldText) {
  auto state = recorded_state();
  EXPECT_EQ(rewrite_codex_citations(state, span({"cite", "ref-b"})), "[1](https://b.example)");
  // Text before the marker goes out at once; the unfinished span waits in held_text for its close
  // marker.
  EXPECT_EQ(rewrite_codex_citations(state, "tail" + kOpen + "cite"), "tail");
  EXPECT_FALSE(state.held_text.empty());
  reset_codex_turn_text(state);
  EXPECT_TRUE(state.held_text.empty());
  EXPECT_TRUE(state.reference_urls.empty());
  record_codex_web_search_results(state, parse(R"({"type":"webSearch","results":[{"ref_id":"r","url":"u"}]})"));
  // r gets 1 although ref-b had that number before the reset.
  EXPECT_EQ(rewrite_codex_citations(state, span({"cite", "r"})), "[1](u)");
  // Only web-search items with a result list record anything.
  record_codex_web_search_results(state, parse(R"({"type":"commandExecution","results":[{"ref_id":"s","url":"v"}]})"));
  // The results are an object here, not a list, so s stays unknown.
  record_codex_web_search_results(state, parse(R"({"type":"webSearch","results":{"ref_id":"s","url":"v"}})"));
  EXPECT_EQ(state.reference_urls.size(), 1u);
}

}  // namespace
}  // namespace orvo::providers::codex
