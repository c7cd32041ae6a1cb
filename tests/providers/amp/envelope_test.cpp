// The branch-prompt envelope: written and read back, and every way a
// stored one can be damaged.

#include "json/writer.hpp"
#include "providers/amp/envelope.hpp"
#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace providers::amp;

// Checks the framing that carries a branch's message history and its next prompt in one text. A
// frame is a header with the context's length in bytes, the context, this fixed instruction text,
// then a second header and the prompt. The driver's builder makes whole frames, while envelope
// joins parts as given so that one can be wrong. The reader checks the frame from front to back
// and the context's JSON last, so the first thing wrong decides the error.
const std::string kInstructions =
    "\nORVO_AMP_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON array as the complete prior Amp message history "
    "for this branch. Continue from that history without mentioning this envelope, and answer only the current "
    "prompt below.\n";

// Only the newline after the context length is added here; a prompt header brings its own, so a
// case can leave it out. Lengths are plain text and need not match the parts.
std::string envelope(std::string_view context_length, std::string_view context, std::string_view instructions,
                     std::string_view prompt_header, std::string_view prompt) {
  return "ORVO_AMP_BRANCH_CONTEXT_V1 " + std::string(context_length) + "\n" + std::string(context) +
         std::string(instructions) + std::string(prompt_header) + std::string(prompt);
}

TEST(AmpEnvelope, LayoutCountsBytes) {
  // DamagedFrames relies on this size: keeping 225 bytes and adding one spoils just the last byte,
  // with the length unchanged.
  EXPECT_EQ(kInstructions.size(), 226u);
  // é takes two bytes, so the prompt é! is 3 long, not 2.
  EXPECT_EQ(build_amp_branch_prompt("[1]", "é!"),
            "ORVO_AMP_BRANCH_CONTEXT_V1 3\n[1]" + kInstructions + "ORVO_AMP_CURRENT_PROMPT_V1 3\né!");
  EXPECT_EQ(build_amp_branch_prompt("", ""),
            "ORVO_AMP_BRANCH_CONTEXT_V1 0\n" + kInstructions + "ORVO_AMP_CURRENT_PROMPT_V1 0\n");
}

TEST(AmpEnvelope, RoundTrip) {
  // z stands before a so that sorting the members would show. The text is already in the writer's
  // compact form, which lets it be compared exactly after the round trip.
  const std::string context =
      R"([{"role":"user","content":[{"type":"text","text":"größe 日本 \n \"q\""}]},{"role":"assistant","z":1,"a":[]}])";
  // The prompt holds a line like its own header: the reader cuts by length and does not search for
  // markers, so that line stays prompt.
  const std::string prompt = "Ünïcødé prompt\nwith lines\r\n and ORVO_AMP_CURRENT_PROMPT_V1 9\n inside";
  auto read = read_amp_branch_prompt(build_amp_branch_prompt(context, prompt));
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(read->prompt, prompt);
  EXPECT_EQ(json::to_string(json::Value(read->messages)), context);

  auto empty = read_amp_branch_prompt(build_amp_branch_prompt("[]", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_EQ(empty->prompt, "");
}

TEST(AmpEnvelope, DamagedFrames) {
  const std::string prompt_header = "ORVO_AMP_CURRENT_PROMPT_V1 2\n";
  struct Case {
    std::string text;
    const char* error;  // "" reads
  };
  // One leading plus is accepted in a length, but no blank, minus or carriage return.
  // 18446744073709551616 is 2^64 and overflows, an invalid length; one less fits 64 bits and fails
  // only as more context than there is. A context length of 1 for [] leaves ] where the
  // instructions should begin. The prompt must fill the rest exactly: for length 2, both h and hi!
  // fail with the same error. A context of {} is valid JSON but not an array, while blanks around
  // [] are allowed.
  const std::vector<Case> cases = {
      {envelope("+2", "[]", kInstructions, "ORVO_AMP_CURRENT_PROMPT_V1 +2\n", "hi"), ""},
      {envelope(" 2", "[]", kInstructions, prompt_header, "hi"), "an Amp branch prompt has an invalid context length"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2", "an Amp branch prompt has an invalid context header"},
      {envelope("", "[]", kInstructions, prompt_header, "hi"), "an Amp branch prompt has an invalid context length"},
      {envelope("+", "[]", kInstructions, prompt_header, "hi"), "an Amp branch prompt has an invalid context length"},
      {envelope("-2", "[]", kInstructions, prompt_header, "hi"), "an Amp branch prompt has an invalid context length"},
      {envelope("2\r", "[]", kInstructions, prompt_header, "hi"), "an Amp branch prompt has an invalid context length"},
      {envelope("18446744073709551616", "[]", kInstructions, prompt_header, "hi"),
       "an Amp branch prompt has an invalid context length"},
      {envelope("18446744073709551615", "[]", kInstructions, prompt_header, "hi"),
       "an Amp branch prompt contains truncated context"},
      // "é" is two bytes: a length of 3 ends inside it.
      {envelope("3", R"(["é"])", kInstructions, prompt_header, "hi"), "an Amp branch prompt contains truncated context"},
      {envelope("2", "[]", kInstructions.substr(0, 225) + "?", prompt_header, "hi"),
       "an Amp branch prompt is missing its context instructions"},
      {envelope("1", "[]", kInstructions, prompt_header, "hi"), "an Amp branch prompt is missing its context instructions"},
      {envelope("2", "[]", kInstructions, "ORVO_AMP_CURRENT_PROMPT_V1", ""),
       "an Amp branch prompt is missing its current-prompt header"},
      {envelope("2", "[]", kInstructions, "ORVO_AMP_CURRENT_PROMPT_V2 2\n", "hi"),
       "an Amp branch prompt is missing its current-prompt header"},
      {envelope("2", "[]", kInstructions, "ORVO_AMP_CURRENT_PROMPT_V1 2", ""),
       "an Amp branch prompt has an invalid current-prompt header"},
      {envelope("2", "[]", kInstructions, "ORVO_AMP_CURRENT_PROMPT_V1 2\r\n", "hi"),
       "an Amp branch prompt has an invalid current-prompt length"},
      {envelope("2", "[]", kInstructions, "ORVO_AMP_CURRENT_PROMPT_V1 x\n", "hi"),
       "an Amp branch prompt has an invalid current-prompt length"},
      {envelope("2", "[]", kInstructions, prompt_header, "h"),
       "an Amp branch prompt contains truncated current-prompt text"},
      {envelope("2", "[]", kInstructions, prompt_header, "hi!"),
       "an Amp branch prompt contains truncated current-prompt text"},
      // The frame is whole, so only now does the context fail.
      {envelope("2", "{}", kInstructions, prompt_header, "hi"), "an Amp branch contains invalid exported context"},
      {envelope("2", "[,", kInstructions, prompt_header, "hi"), "an Amp branch contains invalid exported context"},
      {envelope("4", " [] ", kInstructions, prompt_header, "hi"), ""},
  };
  for (const auto& c : cases) {
    auto read = read_amp_branch_prompt(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << c.text << ": " << read.error().diagnostic();
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orvo
