#pragma once

// json::Value: the in-memory JSON tree. Objects are vectors of members in
// the order they stood, duplicates kept, so that readers can see a repeated
// key; non-negative integers, negative integers and floats stay apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvo::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
 public:
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  // Integers keep their sign class: a negative value is an i64, any other a u64.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I n) noexcept;
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept;
  // Tears nested arrays and objects down without recursion, so that no
  // nesting depth can overflow the stack. Scalars and strings, most of a
  // tree, leave through the variant's own destructor without a call.
  ~Value();

  static Value i64(std::int64_t n);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_u64() const noexcept { return kind() == Kind::u64; }
  bool is_i64() const noexcept { return kind() == Kind::i64; }
  bool is_f64() const noexcept { return kind() == Kind::f64; }
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Accessors for a known kind; calling one for another kind is a bug.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The first member named `key`, or null when there is none or this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The last member named `key`: how a map-like reading of an object with
  // repeated keys sees it (later keys overwrite earlier ones).
  const Value* find_last(std::string_view key) const;

  // Appends a member; a repeated key is kept as a second member.
  Value& insert(std::string key, Value value);
  Value& push_back(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  void tear_down() noexcept;

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: the variant needs every alternative whole.
inline Value::Value() noexcept {}
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : data_(b) {}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
inline Value::Value(I n) noexcept {
  if constexpr (std::is_signed_v<I>) {
    if (n < 0) {
      data_ = static_cast<std::int64_t>(n);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(n);
}
inline Value::Value(double d) noexcept : data_(d) {}
inline Value::~Value() {
  if (kind() >= Kind::array) [[unlikely]]
    tear_down();
}
inline Value::Value(std::string s) noexcept : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) noexcept : data_(std::move(a)) {}
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}
inline Value Value::i64(std::int64_t n) {
  Value v;
  v.data_ = n;
  return v;
}

}  // namespace orvo::json
