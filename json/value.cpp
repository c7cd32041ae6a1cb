#include "json/value.hpp"

#include <algorithm>
#include <memory>

namespace orvo::json {

namespace {

// Trees are torn down recursively, one walk, up to this depth; below it a
// container is handed to the outermost teardown on the thread, which tears
// it down afterwards, so no nesting depth can overflow the stack.
constexpr int kRecursiveTeardownDepth = 64;
thread_local int teardown_depth = 0;
thread_local std::vector<Value>* deferred_teardown = nullptr;

}  // namespace

void Value::wrong_kind() { throw std::bad_variant_access(); }

void Value::destroy() noexcept {
  if (kind_ == Kind::string) {
    s_.~basic_string();
    kind_ = Kind::null;
    return;
  }
  tear_down();
}

namespace {

// Starts loading the first `bytes` at `p`, up to a bound: a container's
// children are all read as it is freed, and a parent frees them too soon
// after asking for them for the hardware to follow on its own.
[[gnu::always_inline]] inline void prefetch_lines(const void* p, std::size_t bytes) {
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kMaxBytes = 16 * kLine;
  const char* at = static_cast<const char*>(p);
  for (std::size_t done = 0; done < std::min(bytes, kMaxBytes); done += kLine) __builtin_prefetch(at + done, 0);
}

// Starts loading the memory that freeing `v` will touch first: the buffer of
// a container, or the heap block of a long string (the allocator reads the
// word before it). Freeing a large tree is bound by cache misses on blocks
// that were built long before, so each child's block is asked for while its
// older sibling is being freed. Always inlined: a call to a function that
// only prefetches is dropped as having no effect.
[[gnu::always_inline]] inline void prefetch_contents(const Value& v) {
  switch (v.kind()) {
    case Kind::string: {
      const std::string& s = v.as_string();
      if (s.capacity() > 15) __builtin_prefetch(s.data() - 8, 1);
      break;
    }
    case Kind::array: prefetch_lines(v.as_array().data(), v.as_array().size() * sizeof(Value)); break;
    case Kind::object: prefetch_lines(v.as_object().data(), v.as_object().size() * sizeof(Member)); break;
    default: break;
  }
}

// How many siblings ahead freeing asks for memory: far enough to hide a
// miss behind the freeing of the ones between.
constexpr std::size_t kPrefetchAhead = 2;

}  // namespace

// Destroys this array or object; this is left null. The children are
// destroyed in one pass and the buffer handed straight back, rather than
// through the vector's destructor, so that each child's memory can be asked
// for ahead of its turn.
void Value::tear_down() noexcept {
  const bool array = is_array();
  const std::size_t size = array ? a_.size() : o_.size();
  if (size != 0 && teardown_depth >= kRecursiveTeardownDepth) {
    // Too deep to recurse: handed whole to the outermost teardown.
    deferred_teardown->push_back(std::move(*this));
    if (array) a_.~Array();
    else o_.~Object();
    kind_ = Kind::null;
    return;
  }
  Value* values = array ? a_.data() : nullptr;
  Member* members = array ? nullptr : o_.data();
  const std::size_t capacity = array ? a_.capacity() : o_.capacity();
  // The vector itself is never destroyed: its elements go below and its
  // buffer goes back to the allocator it came from.
  kind_ = Kind::null;
  if (size != 0) {
    ++teardown_depth;
    std::vector<Value> deferred;
    const bool outermost = deferred_teardown == nullptr;
    if (outermost) deferred_teardown = &deferred;
    if (array) {
      for (std::size_t i = 0; i < size; ++i) {
        if (i + kPrefetchAhead < size) prefetch_contents(values[i + kPrefetchAhead]);
        values[i].~Value();
      }
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        if (i + kPrefetchAhead < size) prefetch_contents(members[i + kPrefetchAhead].value);
        members[i].~Member();
      }
    }
    // Each deferred container starts a fresh recursion from here.
    while (outermost && !deferred.empty()) {
      Value next = std::move(deferred.back());
      deferred.pop_back();
    }
    if (outermost) deferred_teardown = nullptr;
    --teardown_depth;
  }
  if (array) std::allocator<Value>().deallocate(values, capacity);
  else std::allocator<Member>().deallocate(members, capacity);
}

void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::string: new (&s_) std::string(other.s_); break;
    case Kind::array: new (&a_) Array(other.a_); break;
    case Kind::object: new (&o_) Object(other.o_); break;
    default: raw_ = other.raw_;
  }
  kind_ = other.kind_;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // `other` may live inside this tree: copy it before the old tree goes.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this tree: take it out before the old tree goes.
    Value taken(std::move(other));
    reset();
    move_from(taken);
  }
  return *this;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value* Value::find_last(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value& Value::insert(std::string key, Value value) {
  if (!is_object()) *this = Value(Object{});
  auto& o = as_object();
  o.push_back(Member{std::move(key), std::move(value)});
  return o.back().value;
}

Value& Value::push_back(Value value) {
  if (!is_array()) *this = Value(Array{});
  auto& a = as_array();
  a.push_back(std::move(value));
  return a.back();
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.b_ == b.b_;
    case Kind::u64: return a.u_ == b.u_;
    case Kind::i64: return a.i_ == b.i_;
    case Kind::f64: return a.d_ == b.d_;
    case Kind::string: return a.s_ == b.s_;
    case Kind::array: return a.a_ == b.a_;
    case Kind::object: return a.o_ == b.o_;
  }
  return false;
}

}  // namespace orvo::json
