#include "json/value.hpp"

namespace orvo::json {

namespace {

// Moves the children of `v` onto `stack`, leaving `v` without nested values.
void detach_children(Value& v, std::vector<Value>& stack) {
  if (v.is_array()) {
    auto& a = v.as_array();
    for (auto& child : a)
      if ((child.is_array() && !child.as_array().empty()) || (child.is_object() && !child.as_object().empty()))
        stack.push_back(std::move(child));
    a.clear();
  } else if (v.is_object()) {
    auto& o = v.as_object();
    for (auto& m : o)
      if ((m.value.is_array() && !m.value.as_array().empty()) ||
          (m.value.is_object() && !m.value.as_object().empty()))
        stack.push_back(std::move(m.value));
    o.clear();
  }
}

bool has_nested_containers(const Value& v) {
  if (v.is_array()) {
    for (const auto& c : v.as_array())
      if (c.is_array() || c.is_object()) return true;
  } else if (v.is_object()) {
    for (const auto& m : v.as_object())
      if (m.value.is_array() || m.value.is_object()) return true;
  }
  return false;
}

void flatten(Value& v) {
  if (!has_nested_containers(v)) return;
  std::vector<Value> stack;
  detach_children(v, stack);
  while (!stack.empty()) {
    Value top = std::move(stack.back());
    stack.pop_back();
    detach_children(top, stack);
  }
}

}  // namespace

Value::~Value() { flatten(*this); }

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    flatten(*this);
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
