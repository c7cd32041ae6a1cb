#pragma once

// json::Value: the in-memory JSON tree. Objects are vectors of members in
// the order they stood, duplicates kept, so that readers can see a repeated
// key; non-negative integers, negative integers and floats stay apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <new>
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

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept;
  // Tears nested arrays and objects down without recursion, so that no
  // nesting depth can overflow the stack. Scalars, most of a tree, leave
  // without a call.
  ~Value();

  static Value i64(std::int64_t n);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_u64() const noexcept { return kind() == Kind::u64; }
  bool is_i64() const noexcept { return kind() == Kind::i64; }
  bool is_f64() const noexcept { return kind() == Kind::f64; }
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Accessors for a known kind; calling one for another kind is a bug and
  // throws std::bad_variant_access.
  bool as_bool() const { return checked(Kind::boolean).b_; }
  std::uint64_t as_u64() const { return checked(Kind::u64).u_; }
  std::int64_t as_i64() const { return checked(Kind::i64).i_; }
  double as_f64() const { return checked(Kind::f64).d_; }
  const std::string& as_string() const { return checked(Kind::string).s_; }
  std::string& as_string() { return checked(Kind::string).s_; }
  const Array& as_array() const { return checked(Kind::array).a_; }
  Array& as_array() { return checked(Kind::array).a_; }
  const Object& as_object() const { return checked(Kind::object).o_; }
  Object& as_object() { return checked(Kind::object).o_; }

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
  // A tagged union rather than std::variant: moving or dropping a scalar,
  // most of a tree, is then a plain copy or nothing, with no dispatch through
  // a table of alternatives.
  [[noreturn]] static void wrong_kind();
  const Value& checked(Kind k) const {
    if (kind_ != k) [[unlikely]]
      wrong_kind();
    return *this;
  }
  Value& checked(Kind k) {
    if (kind_ != k) [[unlikely]]
      wrong_kind();
    return *this;
  }
  // Takes over `other`'s contents; this holds nothing before.
  void move_from(Value& other) noexcept;
  void copy_from(const Value& other);
  // Destroys a string, array or object; this is left null.
  void destroy() noexcept;
  void tear_down() noexcept;
  void reset() noexcept {
    if (kind_ >= Kind::string) [[unlikely]]
      destroy();
    kind_ = Kind::null;
  }

  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
    std::uint64_t raw_;  // any scalar's bits, copied as one word
  };
  Kind kind_ = Kind::null;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: an object's members are held in place.
inline Value::Value() noexcept : raw_(0) {}
inline Value::Value(std::nullptr_t) noexcept : raw_(0) {}
inline Value::Value(bool b) noexcept : raw_(0), kind_(Kind::boolean) { b_ = b; }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
inline Value::Value(I n) noexcept {
  if constexpr (std::is_signed_v<I>) {
    if (n < 0) {
      i_ = static_cast<std::int64_t>(n);
      kind_ = Kind::i64;
      return;
    }
  }
  u_ = static_cast<std::uint64_t>(n);
  kind_ = Kind::u64;
}
inline Value::Value(double d) noexcept : d_(d), kind_(Kind::f64) {}
inline Value::Value(std::string s) noexcept : s_(std::move(s)), kind_(Kind::string) {}
inline Value::Value(std::string_view s) : s_(s), kind_(Kind::string) {}
inline Value::Value(const char* s) : s_(s), kind_(Kind::string) {}
inline Value::Value(Array a) noexcept : a_(std::move(a)), kind_(Kind::array) {}
inline Value::Value(Object o) noexcept : o_(std::move(o)), kind_(Kind::object) {}
inline Value::Value(Value&& other) noexcept { move_from(other); }
inline Value::Value(const Value& other) { copy_from(other); }
inline Value::~Value() {
  if (kind_ == Kind::string) s_.~basic_string();
  else if (kind_ > Kind::string) [[unlikely]]
    tear_down();
}
inline void Value::move_from(Value& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::string: new (&s_) std::string(std::move(other.s_)); break;
    case Kind::array: new (&a_) Array(std::move(other.a_)); break;
    case Kind::object: new (&o_) Object(std::move(other.o_)); break;
    default: raw_ = other.raw_;
  }
}
inline Value Value::i64(std::int64_t n) {
  Value v;
  v.i_ = n;
  v.kind_ = Kind::i64;
  return v;
}

}  // namespace orvo::json
