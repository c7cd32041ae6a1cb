#pragma once

// Pi and Oh My Pi may cut one large message into numbered frames, each a
// line of its own carrying a Base64 piece of the message text. Every reader
// of their output joins the frames back before it looks at a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace orvo::providers::pi {

// The most bytes one joined message may declare.
inline constexpr std::uint64_t max_chunked_message_bytes = std::uint64_t{1} << 26;

// The sequence of frames being joined.
struct ChunkedSequence {
  std::string chunk_id;
  std::string bytes;
  std::uint64_t count = 0;
  std::uint64_t next_index = 0;
  std::uint64_t byte_length = 0;
};

// One reader's reassembly state: empty, or the one sequence being joined.
struct ChunkedFrameState {
  std::optional<ChunkedSequence> pending;
};

// What one value gives: the message (a plain value, or the joined one),
// nothing yet (a frame taken, more needed), or the text of a fault.
struct ChunkAbsorbed {};
struct ChunkFault {
  std::string message;
};
using ChunkResult = std::variant<json::Value, ChunkAbsorbed, ChunkFault>;

ChunkResult reassemble_chunked_frame(ChunkedFrameState& state, json::Value value);

// Strict standard Base64 as the frames carry it: the RFC 4648 alphabet,
// canonical "=" padding and zero bits after the last byte. Faults read
// "Invalid symbol B, offset N.", "Invalid input length: N",
// "Invalid last symbol B, offset N." or "Invalid padding".
Result<void> decode_chunk_base64(std::string_view text, std::string& out);

}  // namespace orvo::providers::pi
