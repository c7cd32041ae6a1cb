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

void Value::wrong_kind() { throw std::bad_variant_access(); }

void Value::destroy() noexcept {
  if (kind_ == Kind::string) {
    s_.~basic_string();
    kind_ = Kind::null;
    return;
  }
  tear_down();
}

// Destroys this array or object; this is left null.
void Value::tear_down() noexcept {
  // An empty one (often one whose contents were moved out) holds no children.
  if ((is_array() && a_.empty()) || (is_object() && o_.empty())) {
    if (is_array()) a_.~Array();
    else o_.~Object();
    kind_ = Kind::null;
    return;
  }
  if (teardown_depth >= kRecursiveTeardownDepth) {
    deferred_teardown->push_back(std::move(*this));
    if (is_array()) a_.~Array();
    else o_.~Object();
    kind_ = Kind::null;
    return;
  }
  ++teardown_depth;
  std::vector<Value> deferred;
  bool outermost = deferred_teardown == nullptr;
  if (outermost) deferred_teardown = &deferred;
  // Destroys the children, recursing.
  if (is_array()) a_.~Array();
  else o_.~Object();
  kind_ = Kind::null;
  // Each deferred container starts a fresh recursion from here.
  while (outermost && !deferred.empty()) {
    Value next = std::move(deferred.back());
    deferred.pop_back();
  }
  if (outermost) deferred_teardown = nullptr;
  --teardown_depth;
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
