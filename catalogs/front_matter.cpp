#include "catalogs/front_matter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <span>
#include <spanstream>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/unicode.hpp"
#include "json/writer.hpp"

namespace orvo::catalogs {

namespace {

bool is_digits(std::string_view text, std::string_view alphabet) {
  return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, the core schema's float.
bool is_core_float(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  std::size_t pos = 0;
  const auto digits = [&] {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos - start;
  };
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      digits();
    }
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    if (digits() == 0) return false;
  }
  return pos == text.size();
}

// A plain scalar typed by the YAML 1.2 core schema. Infinities and NaN have
// no JSON form and stay text, as does a number too large for its type.
json::Value resolve_plain_scalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  std::string_view view = text;
  const bool negative = view.starts_with('-');
  std::string_view unsigned_part = view;
  if (negative || view.starts_with('+')) unsigned_part.remove_prefix(1);
  const auto radix_number = [&](std::string_view digits, int base) -> std::optional<json::Value> {
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return json::Value(n);
  };
  if (view.starts_with("0o") && is_digits(view.substr(2), "01234567")) {
    if (auto n = radix_number(view.substr(2), 8)) return std::move(*n);
    return json::Value(text);
  }
  if (view.starts_with("0x") && is_digits(view.substr(2), "0123456789abcdefABCDEF")) {
    if (auto n = radix_number(view.substr(2), 16)) return std::move(*n);
    return json::Value(text);
  }
  if (is_digits(unsigned_part, "0123456789")) {
    if (!negative) {
      if (auto n = radix_number(unsigned_part, 10)) return std::move(*n);
    } else {
      std::int64_t n = 0;
      const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), n);
      if (error == std::errc{} && end == view.data() + view.size()) return json::Value(n);
    }
    // Beyond 64 bits: the nearest double, as the float form would read.
  } else if (!is_core_float(view)) {
    return json::Value(text);
  }
  double d = 0;
  const auto [end, error] = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), d);
  if (error != std::errc{} || end != unsigned_part.data() + unsigned_part.size() || !std::isfinite(d))
    return json::Value(text);
  return json::Value(negative ? -d : d);
}

// Thrown out of the YAML reader's event loop: the block is unreadable.
struct Unreadable {};

// Builds the block's values from the YAML reader's events rather than from
// its node tree, so that every bound is checked as the reader goes and the
// read stops at the first one crossed:
// - depth: a collection is refused as it opens, before the reader descends
//   into it (it recurses once per level);
// - values and bytes: every node, key and scalar text counts, and an alias
//   counts all that its anchor held each time it is used, so that a few
//   bytes of aliases cannot expand into gigabytes.
class ValueBuilder final : public YAML::EventHandler {
 public:
  std::optional<json::Value> take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    enter();
    charge(1, 0);
    finish_node(anchor, Node{nullptr, std::string()});
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    enter();
    const auto found = anchors_.find(anchor);
    // An anchor used inside its own node would make a cycle.
    if (found == anchors_.end()) throw Unreadable{};
    const Anchored& anchored = found->second;
    charge(anchored.values, anchored.bytes);
    add(Node{anchored.node.value, anchored.node.key});
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& text) override {
    enter();
    charge(1, text.size());
    // Quoted and explicitly tagged scalars stay text; a key is its text as written.
    json::Value value = tag == "?" ? resolve_plain_scalar(text) : json::Value(text);
    finish_node(anchor, Node{std::move(value), text});
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(anchor, json::Array{});
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor, json::Object{});
  }
  void OnMapEnd() override { close(); }

 private:
  // A finished node; `key` is its text when it may be a map key (a scalar
  // or null).
  struct Node {
    json::Value value;
    std::optional<std::string> key;
  };
  struct Anchored {
    Node node;
    std::size_t values = 0;
    std::size_t bytes = 0;
  };
  struct Frame {
    json::Value collection;
    YAML::anchor_t anchor = 0;
    std::size_t values_before = 0;
    std::size_t bytes_before = 0;
    std::optional<std::string> pending_key;
  };

  // The depth a new node would have: the open collections and itself.
  void enter() const {
    if (frames_.size() + 1 > front_matter_max_depth) throw Unreadable{};
  }

  void charge(std::size_t values, std::size_t bytes) {
    values_ += values;
    bytes_ += bytes;
    if (values_ > front_matter_max_values || bytes_ > front_matter_max_bytes) throw Unreadable{};
  }

  void open(YAML::anchor_t anchor, json::Value collection) {
    enter();
    const std::size_t values_before = values_;
    const std::size_t bytes_before = bytes_;
    charge(1, 0);
    frames_.push_back({std::move(collection), anchor, values_before, bytes_before, std::nullopt});
  }

  void close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.pending_key) throw Unreadable{};  // a key without its value
    if (frame.anchor != YAML::NullAnchor)
      remember(frame.anchor, Node{frame.collection, std::nullopt}, values_ - frame.values_before,
               bytes_ - frame.bytes_before);
    add(Node{std::move(frame.collection), std::nullopt});
  }

  void finish_node(YAML::anchor_t anchor, Node node) {
    if (anchor != YAML::NullAnchor) remember(anchor, node, 1, node.key ? node.key->size() : 0);
    add(std::move(node));
  }

  // The anchor keeps a copy of its node, which counts like a use.
  void remember(YAML::anchor_t anchor, Node node, std::size_t values, std::size_t bytes) {
    charge(values, bytes);
    anchors_[anchor] = Anchored{std::move(node), values, bytes};
  }

  void add(Node node) {
    if (frames_.empty()) {
      root_ = std::move(node.value);
      return;
    }
    Frame& top = frames_.back();
    if (top.collection.is_array()) {
      top.collection.as_array().push_back(std::move(node.value));
      return;
    }
    if (!top.pending_key) {
      // Keys are texts: a collection as a key makes the block unreadable.
      if (!node.key) throw Unreadable{};
      top.pending_key = std::move(node.key);
      return;
    }
    top.collection.as_object().push_back({std::move(*top.pending_key), std::move(node.value)});
    top.pending_key.reset();
  }

  std::vector<Frame> frames_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::optional<json::Value> root_;
  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
};

std::optional<FrontMatterMap> read_yaml_map(std::string_view yaml) {
  if (yaml.size() > front_matter_max_bytes) return std::nullopt;
  try {
    std::ispanstream input(std::span<const char>(yaml.data(), yaml.size()));
    YAML::Parser parser(input);
    ValueBuilder builder;
    parser.HandleNextDocument(builder);
    std::optional<json::Value> root = builder.take_root();
    if (!root || !root->is_object()) return std::nullopt;
    return std::move(root->as_object());
  } catch (...) {
    // Any fault of the YAML reader, and the bounds above, leave the map absent.
    return std::nullopt;
  }
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    const auto c = decode_utf8(text, pos);
    if (!c || !is_unicode_white_space(*c)) break;
    start = pos;
  }
  return text.substr(start);
}

}  // namespace

std::pair<std::optional<FrontMatterMap>, std::string_view> split_front_matter(std::string_view text) {
  constexpr std::string_view kFence = "---";
  if (!text.starts_with(kFence)) return {std::nullopt, text};
  const std::string_view rest = text.substr(kFence.size());
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return {std::nullopt, text};
  std::string_view body = rest.substr(close + 4);
  body.remove_prefix(std::min(body.find_first_not_of('-'), body.size()));
  return {read_yaml_map(rest.substr(0, close)), trim_start_white_space(body)};
}

CommandFrontMatter parse_front_matter(std::string_view text) {
  auto [map, body] = split_front_matter(text);
  CommandFrontMatter header;
  header.body = body;
  if (map)
    read_front_matter_fields(*map, {{"name", &header.name},
                                    {"description", &header.description},
                                    {"argument-hint", &header.argument_hint}});
  return header;
}

void read_front_matter_fields(const FrontMatterMap& map, std::initializer_list<FrontMatterField> fields) {
  for (const json::Member& entry : map) {
    for (const FrontMatterField& wanted : fields) {
      if (entry.key != wanted.key) continue;
      if (auto value_text = front_matter_value_text(entry.value)) *wanted.field = std::move(value_text);
      break;
    }
  }
}

std::optional<std::string> front_matter_value_text(const json::Value& value) {
  std::string text;
  switch (value.kind()) {
    case json::Kind::null:
    case json::Kind::object:
      return std::nullopt;
    case json::Kind::boolean:
      text = value.as_bool() ? "true" : "false";
      break;
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64:
      text = json::to_string(value);
      break;
    case json::Kind::string:
      text = value.as_string();
      break;
    case json::Kind::array: {
      text = "[";
      bool first = true;
      for (const json::Value& item : value.as_array()) {
        if (!item.is_string()) return std::nullopt;
        if (!first) text += ", ";
        text += item.as_string();
        first = false;
      }
      text += "]";
      break;
    }
  }
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace orvo::catalogs
