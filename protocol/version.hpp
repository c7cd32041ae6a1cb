#pragma once

// The version of the client protocol this daemon speaks: the hello of both
// sides and the ready line carry it.

#include <cstddef>
#include <cstdint>

namespace orvo::protocol {

inline constexpr std::uint32_t kProtocolVersion = 4;

// The largest message either side takes after the hello: an answer must fit
// in it whole.
inline constexpr std::size_t kMessageByteLimit = 50'331'648;

// Room kept in such a message for everything of an answer but its one
// large field (a file's text, a blob's bytes, a patch).
inline constexpr std::size_t kAnswerEnvelopeBytes = 65'536;

}  // namespace orvo::protocol
