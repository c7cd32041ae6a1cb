#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvo::messages {

// The locales of the table, in the order they are filled.
inline constexpr std::array<std::string_view, 3> kLocales = {"en", "ja", "zh-CN"};

// Message texts by locale and key. Keys and texts are views of constants
// that live for the whole run; the catalogue copies none of them. Locale
// names and keys are compared byte for byte: no folding, no trimming.
class Catalog {
 public:
  using Entries = std::unordered_map<std::string_view, std::string_view>;

  // Registers a locale. For a locale already held the entries are merged
  // in, a later text replacing an earlier one for the same key.
  void add_locale(std::string_view name, Entries entries);

  // The text of `key` in exactly `locale`, with no fallback. An empty text
  // is a found text.
  std::optional<std::string_view> lookup(std::string_view locale, std::string_view key) const;

  // The names of the locales held, in ascending byte order.
  std::vector<std::string_view> locale_names() const;

  // Every entry of one locale, or null when the locale is not held.
  const Entries* entries(std::string_view locale) const;

 private:
  // Three locales: a linear scan beats hashing the name.
  std::vector<std::pair<std::string, Entries>> locales_;
};

// Builds a new catalogue from the message rows: "en", "ja", "zh-CN" in that
// order, each map sized for all its entries before the first insert, and
// "_version" = "1" in "ja" and "zh-CN" only. Leaves the current locale alone.
Catalog fill_message_catalog();

// A catalogue built on its first use. Threads arriving while the build runs
// wait for it; afterwards every access reads without a lock. The catalogue
// is never changed or released once built.
class LazyCatalog {
 public:
  using Fill = Catalog (*)();
  explicit LazyCatalog(Fill fill) : fill_(fill) {}
  LazyCatalog(const LazyCatalog&) = delete;
  LazyCatalog& operator=(const LazyCatalog&) = delete;

  const Catalog& get();

 private:
  Fill fill_;
  std::once_flag once_;
  std::optional<Catalog> catalog_;
};

// The process-wide message table, filled on its first use.
const Catalog& message_catalog();

// The text of `key` for `locale`, falling back to the locale cut at its last
// "-" step by step (a trailing "-x" dropped after each cut), then to "en".
// Shared by both catalogues' lookups.
std::optional<std::string_view> lookup_with_fallbacks(const Catalog& catalog, std::string_view locale,
                                                      std::string_view key);

}  // namespace orvo::messages
