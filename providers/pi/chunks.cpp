/*
 * Joins numbered "rpc_chunk" frames back into one JSON message and passes other values through
 * unchanged. Each frame is checked, its Base64 piece decoded and appended to the sequence held in
 * the caller's state, which must be the same object for all frames of a stream. Frames have to
 * arrive in order and without other values between them. The joined text is checked for length,
 * UTF-8 and JSON only once the last frame is in.
 */
#include "providers/pi/chunks.hpp"

#include <array>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "json/text_reader.hpp"

namespace orvo::providers::pi {

namespace {

// Built at compile time: a symbol's byte maps to its 6-bit value ('A' to 0, '/' to 63) and other
// bytes, "=" among them, to -1.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

unsigned byte_at(std::string_view text, std::size_t offset) {
  // Goes through unsigned char because a plain char may be negative for bytes above 127 and would
  // then index outside the table.
  return static_cast<unsigned char>(text[offset]);
}

ChunkFault fault(std::string message) { return ChunkFault{std::move(message)}; }

const json::Value* object_member(const json::Value& object, std::string_view key) { return object.find(key); }

}  // namespace

Result<void> decode_chunk_base64(std::string_view text, std::string& out) {
  // The symbols end where the padding starts; anything after it but more
  // padding is a symbol out of place.
  std::size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    if (kDecode[byte_at(text, symbols)] < 0)
      return fail(fmt::format("Invalid symbol {}, offset {}.", byte_at(text, symbols), symbols));
    ++symbols;
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", byte_at(text, i), i));
  }
  // A single symbol in the last group encodes no whole byte.
  if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", symbols));
  const std::size_t padding = text.size() - symbols;
  // The outer % 4 turns 4 into 0 for full groups: 2 symbols need two "=", 3 need one and 4 need
  // none.
  if (padding != (4 - symbols % 4) % 4) return fail("Invalid padding");

  out.reserve(out.size() + symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits fall off the top of the unsigned value harmlessly, since at most 12 are in use.
    // "QQ==" gives 16 and 16, so bits is 1040 with 12 held; shifted right by 4 that is 65, the
    // byte "A".
    bits = bits << 6 | static_cast<std::uint32_t>(kDecode[byte_at(text, i)]);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held & 0xFF));
    }
  }
  // The bits left over must be zero, so each byte string has a single encoding. "QR==" leaves a 1
  // in the low four bits and fails at offset 1; the decoded byte is already in out by then.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0)
    return fail(fmt::format("Invalid last symbol {}, offset {}.", byte_at(text, symbols - 1), symbols - 1));
  return {};
}

ChunkResult reassemble_chunked_frame(ChunkedFrameState& state, json::Value value) {
  const json::Value* type = value.is_object() ? object_member(value, "type") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "rpc_chunk") {
    // A plain line in the middle of a sequence loses both: the sender broke
    // its own message, and the line cannot be trusted to belong anywhere.
    if (std::exchange(state.pending, std::nullopt)) return fault("chunked frame was interrupted");
    return value;
  }
  const auto* chunk_id = object_member(value, "chunkId");
  const auto* index = object_member(value, "index");
  const auto* count = object_member(value, "count");
  const auto* byte_length = object_member(value, "byteLength");
  const auto* data = object_member(value, "data");
  // Only plain non-negative integers count; 1.0 and 2e3 read as floats.
  if (!chunk_id || !chunk_id->is_string() || !index || !index->is_u64() || !count || !count->is_u64() ||
      !byte_length || !byte_length->is_u64() || !data || !data->is_string())
    return fault("chunk frame was malformed");
  const std::uint64_t at = index->as_u64();
  const std::uint64_t total = count->as_u64();
  const std::uint64_t length = byte_length->as_u64();
  // Also refuses a count of 0, as no index is below it.
  if (at >= total) {
    state.pending.reset();
    return fault("chunk frame was malformed");
  }
  // Must come before the reserve below, which allocates whatever length the frame declares.
  if (length > max_chunked_message_bytes) {
    state.pending.reset();
    return fault("chunked frame exceeds the reassembly limit");
  }
  std::string decoded;
  if (auto ok = decode_chunk_base64(data->as_string(), decoded); !ok)
    return fault("chunk payload was not valid base64: " + ok.error().message());

  // Taken out of the state first, so each fault below leaves nothing pending; only a frame that
  // fits and is not the last puts the sequence back.
  auto sequence = std::exchange(state.pending, std::nullopt);
  if (sequence) {
    // Every later frame must repeat the first one's id, count and length and carry the next index,
    // so a repeated or skipped frame ends the sequence.
    if (sequence->chunk_id != chunk_id->as_string() || sequence->count != total || sequence->byte_length != length ||
        sequence->next_index != at)
      return fault("chunked frame was interrupted");
  } else {
    if (at != 0) return fault("chunked frame started mid-sequence");
    sequence.emplace();
    sequence->chunk_id = chunk_id->as_string();
    sequence->count = total;
    sequence->byte_length = length;
    // Reserved once at the declared size, so joining never moves the bytes.
    sequence->bytes.reserve(length);
  }
  sequence->bytes += decoded;
  sequence->next_index = at + 1;
  // Tested on each frame, so growth stops early. With a declared length of 5, pieces of 3 and 3
  // bytes fail here, while 3 and 1 fail the check after the last frame.
  if (sequence->bytes.size() > sequence->byte_length) return fault("chunked frame overran its declared length");
  if (sequence->next_index < sequence->count) {
    state.pending = std::move(sequence);
    return ChunkAbsorbed{};
  }
  if (sequence->bytes.size() < sequence->byte_length) return fault("chunked frame did not match its declared length");
  // Checked on the joined bytes only, because a cut between frames may fall inside a multi-byte
  // character.
  if (!is_valid_utf8(sequence->bytes)) return fault("chunked frame was not valid UTF-8");
  auto message = json::parse(sequence->bytes);
  if (!message) return fault("chunked frame was not valid JSON: " + message.error().message());
  return std::move(*message);
}

}  // namespace orvo::providers::pi
