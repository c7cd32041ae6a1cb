#include "daemon/response_cache.hpp"

#include <string>

namespace orvo::daemon {

std::size_t ResponseCache::entry_bytes(const MessageText& text) {
  std::size_t bytes = sizeof(Entry);
  if (!text) return bytes;
  // The string object, and its buffer unless the text is short enough to
  // live inside it: the buffer's capacity and the terminating zero, which
  // for a written message can be well beyond its size. Only the shared
  // pointer's reference counts are left out.
  bytes += sizeof(std::string);
  static const std::size_t kInline = std::string().capacity();
  if (text->capacity() > kInline) bytes += text->capacity() + 1;
  return bytes;
}

MessageText ResponseCache::find(const Uuid& request_id) const {
  auto it = newest_.find(request_id);
  if (it == newest_.end()) return nullptr;
  return entries_[it->second - front_serial_].text;
}

std::vector<MessageText> ResponseCache::store(const Uuid& request_id, MessageText text) {
  std::vector<MessageText> dropped;
  const std::uint64_t serial = front_serial_ + entries_.size();
  auto [it, fresh] = newest_.try_emplace(request_id, serial);
  if (!fresh) {
    // The older entry can no longer be found: it keeps its place in the
    // count, but not its text.
    Entry& older = entries_[it->second - front_serial_];
    bytes_ -= entry_bytes(older.text) - entry_bytes(nullptr);
    if (older.text) dropped.push_back(std::move(older.text));
    it->second = serial;
  }
  bytes_ += entry_bytes(text);
  entries_.push_back(Entry{request_id, std::move(text)});
  while (entries_.size() > kCapacity || (bytes_ > kByteBudget && entries_.size() > 1)) drop_oldest(dropped);
  return dropped;
}

void ResponseCache::drop_oldest(std::vector<MessageText>& dropped) {
  Entry& oldest = entries_.front();
  auto it = newest_.find(oldest.request_id);
  // An older entry of an id stored again leaves the index alone.
  if (it != newest_.end() && it->second == front_serial_) newest_.erase(it);
  bytes_ -= entry_bytes(oldest.text);
  if (oldest.text) dropped.push_back(std::move(oldest.text));
  entries_.pop_front();
  ++front_serial_;
}

}  // namespace orvo::daemon
