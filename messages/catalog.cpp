/*
 * Holds message texts in one hash map per locale and answers lookups by locale and key. The
 * process-wide table is filled column by column from the message rows the first time it is asked
 * for, then handed out as const. Lookups with fallback try ever shorter locale names before
 * English.
 */
#include "messages/catalog.hpp"

#include <algorithm>

#include "messages/message_table_data.hpp"

namespace orvo::messages {

void Catalog::add_locale(std::string_view name, Entries entries) {
  for (auto& [held_name, held] : locales_) {
    if (held_name == name) {
      // insert_or_assign rather than insert, which would keep the old text for a key already held.
      for (const auto& [key, text] : entries) held.insert_or_assign(key, text);
      return;
    }
  }
  locales_.emplace_back(std::string(name), std::move(entries));
}

std::optional<std::string_view> Catalog::lookup(std::string_view locale, std::string_view key) const {
  const Entries* held = entries(locale);
  if (held == nullptr) return std::nullopt;
  auto found = held->find(key);
  if (found == held->end()) return std::nullopt;
  return found->second;
}

std::vector<std::string_view> Catalog::locale_names() const {
  std::vector<std::string_view> names;
  names.reserve(locales_.size());
  // The views point into locales_, so they must not be kept across an add_locale(), which may move
  // the names.
  for (const auto& [name, entries] : locales_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

const Catalog::Entries* Catalog::entries(std::string_view locale) const {
  for (const auto& [name, held] : locales_) {
    if (name == locale) return &held;
  }
  return nullptr;
}

Catalog fill_message_catalog() {
  struct LocaleColumn {
    std::string_view name;
    std::string_view MessageRow::*text;
    bool has_version;
  };
  static constexpr LocaleColumn columns[] = {
      {kLocales[0], &MessageRow::en, false},
      {kLocales[1], &MessageRow::ja, true},
      {kLocales[2], &MessageRow::zh_cn, true},
  };
  const auto rows = message_rows();
  Catalog catalog;
  for (const auto& column : columns) {
    Catalog::Entries entries;
    entries.reserve(rows.size() + (column.has_version ? 1 : 0));
    // "_" sorts before every lower-case letter, so it leads the byte order.
    if (column.has_version) entries.emplace("_version", "1");
    // emplace keeps the first entry for a key, so a repeated row key changes nothing and
    // "_version" stays "1".
    for (const auto& row : rows) entries.emplace(row.key, row.*column.text);
    catalog.add_locale(column.name, std::move(entries));
  }
  return catalog;
}

const Catalog& LazyCatalog::get() {
  // If fill_ throws, the flag stays unset and the next caller runs it again.
  std::call_once(once_, [this] { catalog_.emplace(fill_()); });
  return *catalog_;
}

const Catalog& message_catalog() {
  // Never destroyed: detached threads may still look texts up at exit.
  static auto* holder = new LazyCatalog(fill_message_catalog);
  return holder->get();
}

std::optional<std::string_view> lookup_with_fallbacks(const Catalog& catalog, std::string_view locale,
                                                      std::string_view key) {
  if (auto text = catalog.lookup(locale, key)) return text;
  std::string_view candidate = locale;
  // For "zh-Hant-x-a" this tries "zh-Hant" (cut to "zh-Hant-x", marker dropped), then "zh", and
  // then leaves the loop for "en".
  for (auto dash = candidate.rfind('-'); dash != std::string_view::npos; dash = candidate.rfind('-')) {
    candidate = candidate.substr(0, dash);
    // A private-use marker left at the end names no locale of its own.
    while (candidate.ends_with("-x")) candidate.remove_suffix(2);
    if (auto text = catalog.lookup(candidate, key)) return text;
  }
  return catalog.lookup("en", key);
}

}  // namespace orvo::messages
