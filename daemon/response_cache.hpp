#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "base/uuid.hpp"
#include "daemon/server_message.hpp"

namespace orvo::daemon {

// The last answers by request id, so that a request repeated after a
// reconnect is answered without running its command again. An answer is
// kept once, as the response message it was sent as: a repeat needs nothing
// else. A repeated id is stored again and the newest entry wins; a hashed
// index finds it.
//
// Bounded in number and in bytes: answers of megabytes (a saved task state,
// a hydrated task, a blob in Base64) would otherwise hold gigabytes over a
// long day. The oldest go first; the newest is kept whatever its size, so
// that a repeat of the last request is still answered from here.
class ResponseCache {
 public:
  static constexpr std::size_t kCapacity = 2048;
  static constexpr std::size_t kByteBudget = std::size_t{64} << 20;

  // The bytes one entry holding `text` keeps in memory: the entry, the
  // string object and its buffer (the shared pointer's reference counts
  // left out).
  static std::size_t entry_bytes(const MessageText& text);

  // Sized for a full cache up front: growing it would rehash every entry
  // under the hub lock, in the middle of a request.
  ResponseCache() { newest_.reserve(kCapacity + 1); }

  // The response last stored under the id; nothing when none is kept.
  MessageText find(const Uuid& request_id) const;
  // Appends, then drops the oldest entries beyond the capacity or the byte
  // budget, never the one just stored. Returns the texts let go of, so that
  // the caller frees them outside its lock.
  [[nodiscard]] std::vector<MessageText> store(const Uuid& request_id, MessageText text);
  std::size_t size() const { return entries_.size(); }
  // What the entries hold now, as entry_bytes counts it.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    Uuid request_id;
    MessageText text;  // null once a newer entry of the id took its place
  };
  void drop_oldest(std::vector<MessageText>& dropped);

  std::deque<Entry> entries_;  // oldest first
  std::size_t bytes_ = 0;
  std::uint64_t front_serial_ = 0;  // the serial number of entries_.front()
  std::unordered_map<Uuid, std::uint64_t> newest_;  // id -> serial of its newest entry
};

}  // namespace orvo::daemon
