/*
 * Checks how messages cut into rpc_chunk frames are put together again, and how the Base64 text in
 * a frame is decoded. A sequence case builds its lines with frame and piece, feed runs them
 * through one ChunkedFrameState, and describe_chunk turns each result into text. Because the state
 * carries over from line to line, a case can show not just a fault but also whether the pending
 * sequence survived it.
 */
#include "providers/pi/chunks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace orvo::providers::pi {
namespace {

// The message every sequence below carries, cut 10 + 10 + the rest.
constexpr std::string_view kMessage = R"({"type":"agent_start","n":1})";

// Each piece is encoded by itself and carries its own padding: 10 bytes give 16 characters ending
// in two equals signs, the last 8 give 12 ending in one. The frames therefore have to be decoded
// one at a time; their texts cannot be joined first.
std::string piece(std::size_t from, std::size_t length) { return base64_encode(kMessage.substr(from, length)); }

// A frame line; the numbers are JSON text, so that 1.0 or -1 can stand.
std::string frame(std::string_view index, std::string_view count = "3", std::string_view data = "",
                  std::string_view length = "", std::string_view id = "c1") {
  // Without a length the frame declares the whole message, 28 bytes, counted after decoding and
  // not in Base64 characters.
  const std::string byte_length = length.empty() ? std::to_string(kMessage.size()) : std::string(length);
  return R"({"type":"rpc_chunk","chunkId":")" + std::string(id) + R"(","index":)" + std::string(index) +
         R"(,"count":)" + std::string(count) + R"(,"byteLength":)" + byte_length + R"(,"data":")" + std::string(data) +
         R"("})";
}
std::string first() { return frame("0", "3", piece(0, 10)); }
std::string second() { return frame("1", "3", piece(10, 10)); }
std::string third() { return frame("2", "3", piece(20, kMessage.size() - 20)); }

std::string describe_chunk(const ChunkResult& result) {
  if (std::holds_alternative<ChunkAbsorbed>(result)) return "absorbed";
  if (const auto* fault = std::get_if<ChunkFault>(&result)) return fault->message;
  return json::to_string(std::get<json::Value>(result));
}

// Runs the lines through one fresh state; one result per line.
std::vector<std::string> feed(const std::vector<std::string>& lines) {
  ChunkedFrameState state;
  std::vector<std::string> results;
  // Each line has to be valid JSON, since the parse result is dereferenced at once; broken JSON is
  // tested inside a payload instead.
  for (const auto& line : lines) results.push_back(describe_chunk(reassemble_chunked_frame(state, *json::parse(line))));
  return results;
}

// Results are compared as the writer's text, so both constants have to be in its compact form,
// with no spaces between the members.
const std::string kWhole(kMessage);
const std::string kEvent = R"({"type":"turn_start"})";

struct SequenceCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> results;
};

class ChunkSequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ChunkSequences, GiveTheseResults) { EXPECT_EQ(feed(GetParam().lines), GetParam().results); }

// The limit of 67108864 bytes, 64 MiB, applies to the declared length, and exactly that much is
// accepted. one_byte_short delivers 10 + 17 = 27 of 28 bytes, which shows at its last frame, while
// overrun_early has 28 bytes against a declared 20 in the first of three. The last two cases
// declare their true lengths, 3 and 4 bytes, so that the length check passes and the UTF-8 and
// JSON checks are reached. Numbers have to be written as plain digits: 1.0 and 2e3 are malformed
// although their values are whole.
INSTANTIATE_TEST_SUITE_P(
    Frames, ChunkSequences,
    ::testing::Values(
        SequenceCase{"plain_value_passes", {kEvent}, {kEvent}},
        SequenceCase{"single_frame", {frame("0", "1", base64_encode(kMessage))}, {kWhole}},
        SequenceCase{"three_frames", {first(), second(), third()}, {"absorbed", "absorbed", kWhole}},
        // A gap interrupts; the state is then empty, so the next frame is mid-sequence.
        SequenceCase{"gap_then_mid_sequence",
                     {first(), third(), second()},
                     {"absorbed", "chunked frame was interrupted", "chunked frame started mid-sequence"}},
        // An event between frames is lost with the sequence.
        SequenceCase{"event_interrupts",
                     {first(), kEvent, second()},
                     {"absorbed", "chunked frame was interrupted", "chunked frame started mid-sequence"}},
        // A new first frame does not start over; the one after it does.
        SequenceCase{"restart_interrupts",
                     {first(), first(), first(), second(), third()},
                     {"absorbed", "chunked frame was interrupted", "absorbed", "absorbed", kWhole}},
        SequenceCase{"other_chunk_id_interrupts",
                     {first(), frame("1", "3", piece(10, 10), "", "c2")},
                     {"absorbed", "chunked frame was interrupted"}},
        // Faults of the members and of the Base64 keep the pending sequence.
        SequenceCase{"missing_data_keeps_sequence",
                     {first(), R"({"type":"rpc_chunk","chunkId":"c1","index":1,"count":3,"byteLength":28})", second(),
                      third()},
                     {"absorbed", "chunk frame was malformed", "absorbed", kWhole}},
        SequenceCase{"bad_base64_keeps_sequence",
                     {first(), frame("1", "3", "A*AA"), second(), third()},
                     {"absorbed", "chunk payload was not valid base64: Invalid symbol 42, offset 1.", "absorbed",
                      kWhole}},
        SequenceCase{"fraction_index", {frame("1.0", "3", piece(0, 10))}, {"chunk frame was malformed"}},
        SequenceCase{"negative_count", {frame("0", "-1", piece(0, 10))}, {"chunk frame was malformed"}},
        SequenceCase{"exponent_length", {frame("0", "1", piece(0, 10), "2e3")}, {"chunk frame was malformed"}},
        SequenceCase{"count_zero", {frame("0", "0", piece(0, 10))}, {"chunk frame was malformed"}},
        // An index past the count empties the state.
        SequenceCase{"index_past_count_empties",
                     {first(), frame("3", "3", piece(10, 10)), second()},
                     {"absorbed", "chunk frame was malformed", "chunked frame started mid-sequence"}},
        SequenceCase{"limit_accepted",
                     {frame("0", "2", "", "67108864")},
                     {"absorbed"}},
        SequenceCase{"over_limit",
                     {frame("0", "2", "", "67108865")},
                     {"chunked frame exceeds the reassembly limit"}},
        SequenceCase{"one_byte_short",
                     {frame("0", "2", piece(0, 10)), frame("1", "2", piece(10, kMessage.size() - 11))},
                     {"absorbed", "chunked frame did not match its declared length"}},
        // Past the declared length at once, before the last frame.
        SequenceCase{"overrun_early",
                     {frame("0", "3", piece(0, kMessage.size()), "20")},
                     {"chunked frame overran its declared length"}},
        SequenceCase{"not_utf8",
                     {frame("0", "1", base64_encode(std::string_view("\"\xff\"")), "3")},
                     {"chunked frame was not valid UTF-8"}},
        SequenceCase{"not_json",
                     {frame("0", "1", base64_encode(std::string_view("{\"a\"")), "4")},
                     {"chunked frame was not valid JSON: EOF while parsing an object at line 1 column 4"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct Base64Case {
  const char* text;
  const char* fault;  // empty: decodes to `bytes`
  const char* bytes;
};

class ChunkBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(ChunkBase64, DecodesOrNamesTheFault) {
  std::string out;
  auto decoded = decode_chunk_base64(GetParam().text, out);
  if (*GetParam().fault) {
    // Stops here on an unexpected success, because the next line reads the error. What out holds
    // after a fault is not checked.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), GetParam().fault);
  } else {
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(out, GetParam().bytes);
  }
}

// Padding is not counted in the length: YWJjZ=== is reported with 5, like YWJjZ, and five symbols
// leave one over, which cannot hold a full byte. A last group of two symbols needs two equals
// signs, one of three needs one. The last symbol must not set bits beyond the final byte: in YR==
// the R is 17, binary 010001, but its low four bits have to be 0, as in Q, 16. In YWJ= the J is 9,
// binary 001001, and its low two bits have to be 0, as in I, 8.
INSTANTIATE_TEST_SUITE_P(Texts, ChunkBase64,
                         ::testing::Values(Base64Case{"", "", ""}, Base64Case{"YWJj", "", "abc"},
                                           Base64Case{"YWI=", "", "ab"}, Base64Case{"YQ==", "", "a"},
                                           Base64Case{"YW-j", "Invalid symbol 45, offset 2.", ""},
                                           Base64Case{"YQ=a", "Invalid symbol 97, offset 3.", ""},
                                           Base64Case{"YWJjZ", "Invalid input length: 5", ""},
                                           Base64Case{"YWJjZ===", "Invalid input length: 5", ""},
                                           Base64Case{"YQ", "Invalid padding", ""},
                                           Base64Case{"YQ=", "Invalid padding", ""},
                                           Base64Case{"YWI", "Invalid padding", ""},
                                           Base64Case{"YWI==", "Invalid padding", ""},
                                           Base64Case{"YR==", "Invalid last symbol 82, offset 1.", ""},
                                           Base64Case{"YWJ=", "Invalid last symbol 74, offset 2.", ""}));

}  // namespace
}  // namespace orvo::providers::pi
