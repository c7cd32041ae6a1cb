/*
 * Checks how a text is split into a YAML header and a body, how the header's values are typed, and
 * which bounds make a header unreadable. split_front_matter gives the whole map in its written
 * order along with the body, parse_front_matter picks out the fields that commands use, and
 * front_matter_value_text turns one value into text. A header that is fenced but unreadable is
 * dropped and the body still returned, whereas a text without a proper fence is all body. Bodies
 * are views, so the input has to outlive them.
 */
#include <gtest/gtest.h>

#include "catalogs/front_matter.hpp"
#include "json/json.hpp"

namespace orvo::catalogs {
namespace {

// An empty optional means that the field must be absent, which is also what a null, blank or
// nested-map value leads to.
struct FrontMatterCase {
  const char* label;
  std::string text;
  std::optional<std::string> name, description, argument_hint;
  std::string body;
};

TEST(FrontMatter, SplitsHeaderFieldsAndBody) {
  const std::string bom = "\xEF\xBB\xBF";
  // The hyphens must be the very first bytes: a byte-order mark, blank line or space before them
  // makes the whole text body. The closing fence is looser, since a line that merely starts with
  // three hyphens ends the header. Further hyphens and white space are dropped and the rest begins
  // the body, so "---  notes" gives "notes". Of two equal keys the later wins, unless it is null:
  // a then b gives b, a then ~ keeps a.
  const FrontMatterCase cases[] = {
      {"plain", "---\nname: review\ndescription: Review the diff\n---\n\nCheck the changes\n", "review",
       "Review the diff", {}, "Check the changes\n"},
      {"crlf", "---\r\nname: review\r\ndescription: Review the diff\r\n---\r\n\r\nCheck the changes\r\n", "review",
       "Review the diff", {}, "Check the changes\r\n"},
      {"byte-order mark", bom + "---\nname: x\n---\nbody", {}, {}, {}, bom + "---\nname: x\n---\nbody"},
      {"blank line first", "\n---\nname: x\n---\nbody", {}, {}, {}, "\n---\nname: x\n---\nbody"},
      {"space first", " ---\nname: x\n---\nbody", {}, {}, {}, " ---\nname: x\n---\nbody"},
      {"three hyphens only", "---", {}, {}, {}, "---"},
      {"two hyphens", "--", {}, {}, {}, "--"},
      {"empty yaml", "---\n---\nbody\n", {}, {}, {}, "body\n"},
      {"closing without line feed", "---\nname: x\n---", "x", {}, {}, ""},
      {"invalid yaml", "---\nname: [unclosed\n---\nbody\n", {}, {}, {}, "body\n"},
      {"unclosed", "---\nname: x\n", {}, {}, {}, "---\nname: x\n"},
      {"not a map", "---\n- a\n- b\n---\nbody", {}, {}, {}, "body"},
      {"boolean description", "---\ndescription: true\n---\n", {}, "true", {}, ""},
      {"number description", "---\ndescription: 42\n---\n", {}, "42", {}, ""},
      {"null description", "---\ndescription: null\n---\n", {}, {}, {}, ""},
      {"empty description", "---\ndescription:\n---\n", {}, {}, {}, ""},
      {"padded quoted", "---\ndescription: \"  padded  \"\n---\n", {}, "padded", {}, ""},
      {"blank quoted", "---\ndescription: \"   \"\n---\n", {}, {}, {}, ""},
      {"map description, name kept", "---\nname: n\ndescription:\n  nested: x\n---\n", "n", {}, {}, ""},
      {"four hyphens close", "---\nname: x\n----\nbody", "x", {}, {}, "body"},
      {"text after the closing hyphens", "---\nname: x\n---  notes\nmore", "x", {}, {}, "notes\nmore"},
      {"block scalar cut by the fence", "---\ndescription: |\n  first\n---\n  rest\n", {}, "first", {}, "rest\n"},
      {"argument hint with hyphen", "---\nargument-hint: '[file]'\nargument_hint: no\n---\n", {}, {}, "[file]", ""},
      {"keys are case-sensitive", "---\nDescription: no\n---\n", {}, {}, {}, ""},
      {"later key wins", "---\nname: a\nname: b\n---\n", "b", {}, {}, ""},
      {"later null keeps earlier", "---\nname: a\nname: ~\n---\n", "a", {}, {}, ""},
      {"list description", "---\ndescription: [Read, Write]\n---\n", {}, "[Read, Write]", {}, ""},
      {"chars after opening hyphens", "---name: x\n---\nbody", "x", {}, {}, "body"},
  };
  for (const auto& c : cases) {
    const CommandFrontMatter header = parse_front_matter(c.text);
    EXPECT_EQ(header.name, c.name) << c.label;
    EXPECT_EQ(header.description, c.description) << c.label;
    EXPECT_EQ(header.argument_hint, c.argument_hint) << c.label;
    EXPECT_EQ(header.body, c.body) << c.label;
    // The body is a view into the text, not a copy.
    EXPECT_TRUE(header.body.empty() ||
                (header.body.data() >= c.text.data() && header.body.data() < c.text.data() + c.text.size()))
        << c.label;
  }
}

// Plain scalars are typed by the YAML 1.2 core schema; quoted ones stay text.
TEST(FrontMatter, TypesPlainScalarsByTheCoreSchema) {
  // YAML on the left, the value written as JSON on the right, where quotes show that it stayed
  // text. So 1.50 is the number 1.5 but '1.50' keeps its zero, yes and no are plain words, and 007
  // is decimal 7. The last number is 2 to the power of 64, one more than an unsigned 64-bit
  // integer holds, so it becomes a floating-point value.
  const std::pair<const char*, const char*> cases[] = {
      {"1.50", "1.5"},     {"'1.50'", "\"1.50\""}, {"yes", "\"yes\""},  {"no", "\"no\""},
      {"True", "true"},    {"FALSE", "false"},     {"~", "null"},       {"Null", "null"},
      {"-7", "-7"},        {"+12", "12"},          {"0x1F", "31"},      {"0o17", "15"},
      {"1e3", "1000.0"},   {".5", "0.5"},          {"-.5e1", "-5.0"},   {"007", "7"},
      {".inf", "\".inf\""}, {".nan", "\".nan\""},  {"1_000", "\"1_000\""}, {"!!str 12", "\"12\""},
      {"\"true\"", "\"true\""}, {"18446744073709551616", "1.8446744073709552e19"},
  };
  for (const auto& [yaml, json_text] : cases) {
    // The text is a temporary that is gone after this statement, so body must not be read here.
    // The map holds its own values.
    auto [map, body] = split_front_matter("---\nv: " + std::string(yaml) + "\n---\n");
    ASSERT_TRUE(map) << yaml;
    ASSERT_EQ(map->size(), 1u) << yaml;
    EXPECT_EQ(json::to_string(map->front().value), json_text) << yaml;
  }
}

TEST(FrontMatter, KeepsMapOrderAndNesting) {
  // The keys are out of alphabetical order at both levels, so a map that sorted them would fail
  // the comparison.
  auto [map, body] = split_front_matter("---\nz: 1\na: [x, {k: v}]\nm: {b: 2, a: 3}\n---\nrest");
  ASSERT_TRUE(map);
  EXPECT_EQ(json::to_string(json::Value(*map)), R"({"z":1,"a":["x",{"k":"v"}],"m":{"b":2,"a":3}})");
  EXPECT_EQ(body, "rest");
}

TEST(FrontMatter, ValueTextFollowsTheTable) {
  // Text is trimmed, and U+3000, the ideographic space, counts as blank. A list of texts is joined
  // in brackets with its items left untrimmed, an empty one gives "[]", and a list with anything
  // but text in it gives nothing.
  const std::pair<json::Value, std::optional<std::string>> cases[] = {
      {json::Value(nullptr), std::nullopt},
      {json::Value(true), "true"},
      {json::Value(false), "false"},
      {json::Value(42), "42"},
      {json::Value(-3), "-3"},
      {json::Value(1.5), "1.5"},
      {json::Value("  text  "), "text"},
      {json::Value("\u3000"), std::nullopt},
      {json::Value(json::Array{"Read", "Write"}), "[Read, Write]"},
      {json::Value(json::Array{" a ", "b "}), "[ a , b ]"},
      {json::Value(json::Array{"Read", 3}), std::nullopt},
      {json::Value(json::Array{}), "[]"},
      {json::Value(json::Object{{"k", "v"}}), std::nullopt},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(front_matter_value_text(value), text) << json::to_string(value);
}

// Nested aliases would grow without end as values; such a block reads as
// unreadable YAML, and so does one nested too deep.
TEST(FrontMatter, BoundsAliasesAndNesting) {
  std::string laughs = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each new key lists the one before it ten times, with prev one letter behind c. As a stands for
  // 10 values, b stands for 100 and h for 10 to the power of 8, all from a few hundred bytes of
  // text.
  for (char c = 'b'; c <= 'h'; ++c, ++prev) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  laughs += "name: x\n---\nbody";
  auto [map, body] = split_front_matter(laughs);
  EXPECT_FALSE(map);
  // The fences are found without the YAML, so the body is returned even though the header was
  // refused.
  EXPECT_EQ(body, "body");

  const auto nested = [](int depth) {
    return "---\nv: " + std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
           "\n---\n";
  };
  EXPECT_TRUE(split_front_matter(nested(63)).first);  // the map and 63 lists: 64 levels
  EXPECT_FALSE(split_front_matter(nested(64)).first);
  EXPECT_FALSE(split_front_matter(nested(5000)).first);
  // Block nesting counts the same way.
  std::string dashes = "---\nv:\n";
  // Each "- " on the one line opens a list inside the previous one, which makes 5000 levels
  // without a single bracket.
  for (int i = 0; i < 5000; ++i) dashes += "- ";
  EXPECT_FALSE(split_front_matter(dashes + "x\n---\n").first);
}

// The bytes and values a block expands to are bounded, aliases counted at
// each use: a small text cannot stand for a large one.
TEST(FrontMatter, BoundsWhatTheBlockExpandsTo) {
  // Joins n copies of an item with commas, for use between the brackets of a YAML list.
  const auto repeated = [](std::size_t n, const std::string& item) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + item;
    return out;
  };
  const std::string kilobyte(1000, 'k');
  // 20 bytes below the bound leave room for the key around the value. The row past the bound adds
  // 40, so there the value alone is 20 bytes too long.
  const std::string fits = std::string(front_matter_max_bytes - 20, 'f');
  struct Case {
    const char* label;
    std::string yaml;
    bool readable;
  };
  // Aliases are charged at every use. Ten uses of the kilobyte expand to about 11000 bytes and
  // pass, twenty to about 21000 and fail. Fifty uses of a list of 100 items stand for over 5000
  // values, though few are written out. An alias inside its own anchor could never be expanded to
  // an end, and a list cannot serve as a key of the map.
  const Case cases[] = {
      {"an alias used a few times", "d: &d " + kilobyte + "\nl: [" + repeated(10, "*d") + "]\n", true},
      {"an alias whose uses pass the byte bound", "d: &d " + kilobyte + "\nl: [" + repeated(20, "*d") + "]\n", false},
      {"a list alias repeated past the value bound",
       "d: &d [" + repeated(100, "x") + "]\nl: [" + repeated(50, "*d") + "]\n", false},
      {"plain values past the value bound", "l: [" + repeated(front_matter_max_values, "x") + "]\n", false},
      {"a text at the byte bound", "v: " + fits + "\n", true},
      {"a text past the byte bound", "v: " + fits + std::string(40, 'g') + "\n", false},
      {"an alias inside its own anchor", "a: &a [*a]\n", false},
      {"an alias as a key", "x: &k name\n*k : y\n", true},
      {"a list as a key", "? [a]\n: y\n", false},
  };
  for (const Case& c : cases) {
    // The body is a view into the text, which must outlive it.
    const std::string text = "---\n" + c.yaml + "---\nbody";
    auto [map, body] = split_front_matter(text);
    EXPECT_EQ(map.has_value(), c.readable) << c.label;
    EXPECT_EQ(body, "body") << c.label;
  }
  // The alias gives the key its text, so *k becomes "name". The space before the colon is needed,
  // because a colon may be part of an alias's name.
  auto [keyed, rest] = split_front_matter("---\nx: &k name\n*k : y\n---\n");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(json::to_string(json::Value(*keyed)), R"({"x":"name","name":"y"})");
}

// The block's values come out as the YAML reader's node tree gives them,
// anchors and aliases included.
TEST(FrontMatter, AliasesCopyTheirAnchoredValue) {
  // A copy keeps the types of the original: '2' stays text, ~ stays null, and 007 is the number 7
  // in both places.
  auto [map, body] = split_front_matter("---\nbase: &b {k: [1, '2', ~]}\ncopy: *b\nn: &n 007\nm: *n\n---\n");
  ASSERT_TRUE(map);
  EXPECT_EQ(json::to_string(json::Value(*map)),
            R"({"base":{"k":[1,"2",null]},"copy":{"k":[1,"2",null]},"n":7,"m":7})");
}

}  // namespace
}  // namespace orvo::catalogs
