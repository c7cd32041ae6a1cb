#include "json/value.hpp"

namespace orvo::json {

namespace {

// Trees are torn down by the ordinary recursive destructors, one walk, up to
// this depth; below it a container is handed to the outermost destructor on
// the thread, which tears it down afterwards, so no nesting depth can
// overflow the stack.
constexpr int kRecursiveTeardownDepth = 64;
thread_local int teardown_depth = 0;
thread_local std::vector<Value>* deferred_teardown = nullptr;

}  // namespace

void Value::tear_down() noexcept {
  if (teardown_depth >= kRecursiveTeardownDepth) {
    if ((is_array() && as_array().empty()) || (is_object() && as_object().empty())) return;
    deferred_teardown->push_back(std::move(*this));
    return;
  }
  ++teardown_depth;
  std::vector<Value> deferred;
  bool outermost = deferred_teardown == nullptr;
  if (outermost) deferred_teardown = &deferred;
  data_ = std::monostate{};  // destroys the children, recursing
  // Each deferred container starts a fresh recursion from here.
  while (outermost && !deferred.empty()) {
    Value next = std::move(deferred.back());
    deferred.pop_back();
  }
  if (outermost) deferred_teardown = nullptr;
  --teardown_depth;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this tree: take it out before the old tree goes.
    Value old(std::move(*this));
    data_ = std::move(other.data_);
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
  if (!is_object()) data_ = Object{};
  auto& o = as_object();
  o.push_back(Member{std::move(key), std::move(value)});
  return o.back().value;
}

Value& Value::push_back(Value value) {
  if (!is_array()) data_ = Array{};
  auto& a = as_array();
  a.push_back(std::move(value));
  return a.back();
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace orvo::json
