/*
 * Compares the message catalogs with an included table of expected texts and with a few texts
 * written out by hand. The same entries are held by two separate instances, message_catalog and
 * protocol_message_catalog, and both are checked. Further cases cover exact lookup, the merging of
 * locales and placeholder names across translations. The last ones start many threads at once to
 * show that a LazyCatalog is filled once and that callers share one instance.
 */
#include "messages/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "messages/locale.hpp"
#include "messages/message_table_data.hpp"
#include "messages/protocol_catalog.hpp"
#include "tests/messages/scoped_locale.hpp"

namespace orvo::messages {
namespace {

// One expected text for one key in one locale, so a key recurs for its other locales.
struct ExpectedText {
  std::string_view key;
  std::string_view locale;
  std::string_view text;
};

constexpr ExpectedText kExpected[] = {
#include "tests/messages/expected_texts.inc"
};

// The set folds the rows of a key's locales into one entry. Its views point into kExpected, which
// lives as long as the program.
std::set<std::string_view> expected_keys() {
  std::set<std::string_view> keys;
  for (const auto& row : kExpected) keys.insert(row.key);
  return keys;
}

TEST(MessageCatalog, HoldsEveryTextExactlyInBothCopies) {
  for (const Catalog* catalog : {&message_catalog(), &protocol_message_catalog()}) {
    for (const auto& row : kExpected) {
      auto text = catalog->lookup(row.locale, row.key);
      // Stops here on a missing text, since the next line dereferences the optional.
      ASSERT_TRUE(text) << row.key << " in " << row.locale;
      EXPECT_EQ(*text, row.text) << row.key << " in " << row.locale;
    }
  }
}

TEST(MessageCatalog, HoldsNoKeyBeyondTheLookedUpRowsAndVersion) {
  const auto keys = expected_keys();
  // Adding or removing a message key changes this count as well as the expected rows.
  ASSERT_EQ(keys.size(), 140u);
  for (std::string_view locale : kLocales) {
    const auto* entries = message_catalog().entries(locale);
    ASSERT_NE(entries, nullptr) << locale;
    // Comparing whole sets finds missing keys and surplus ones alike, whatever order the entries
    // come in.
    std::set<std::string_view> held;
    for (const auto& [key, text] : *entries) held.insert(key);
    auto want = keys;
    // English has no "_version" entry. Other tests rely on this to tell whether a lookup ended in
    // English or in another locale.
    if (locale != "en") want.insert("_version");
    EXPECT_EQ(held, want) << locale;
  }
}

TEST(MessageCatalog, RowsAreSortedAndUnique) {
  auto rows = message_rows();
  // A strict less-than between neighbours proves both the order and the absence of duplicates,
  // since equal keys would fail it.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LT(rows[i - 1].key, rows[i].key) << "at " << rows[i].key;
  }
}

// Placeholder names in order of appearance, by the substitution's own rule.
std::multiset<std::string_view> placeholder_names(std::string_view text) {
  // A multiset ignores word order, which differs between languages, but still counts a name that
  // is used twice.
  std::multiset<std::string_view> names;
  // In "%{a} and %{b}" the first match opens at 0 and closes at 3, which gives "a", and the search
  // goes on from 4. An opening without a closing brace ends the scan.
  for (auto open = text.find("%{"); open != std::string_view::npos; open = text.find("%{", open)) {
    auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    names.insert(text.substr(open + 2, close - open - 2));
    open = close + 1;
  }
  return names;
}

TEST(MessageCatalog, EveryKeyNamesTheSamePlaceholdersInAllLocales) {
  const auto& catalog = message_catalog();
  // Walks the English keys, so "_version", which English lacks, is never asked for.
  for (const auto& [key, en] : *catalog.entries("en")) {
    auto names = placeholder_names(en);
    for (std::string_view locale : {"ja", "zh-CN"}) {
      auto text = catalog.lookup(locale, key);
      ASSERT_TRUE(text) << key << " in " << locale;
      EXPECT_EQ(placeholder_names(*text), names) << key << " in " << locale;
    }
  }
  // The one text that names a placeholder twice keeps both.
  EXPECT_EQ(placeholder_names(*catalog.lookup("en", "usage_error.signin_cannot_read")).count("provider"), 2u);
}

TEST(MessageCatalog, SpotChecksAgainstTheWrittenTexts) {
  // Written out by hand, independent of any generated table.
  const auto& catalog = message_catalog();
  EXPECT_EQ(catalog.lookup("en", "activity.output_truncated"), "\n\n\u2026 output truncated");
  // The catalog hands out the text with its placeholders unfilled; filling them is a later step.
  EXPECT_EQ(catalog.lookup("ja", "activity.output_with_exit_code"), "%{output}\n\n終了コード：%{code}");
  EXPECT_EQ(catalog.lookup("en", "usage.limit_suffix"), " limit");
  EXPECT_EQ(catalog.lookup("en", "usage.weekly_all_models"), "Weekly \u00b7 all models");
  EXPECT_EQ(catalog.lookup("zh-CN", "errors.provider_exited"), "%{provider} 已退出（%{status}）");
  EXPECT_EQ(catalog.lookup("zh-CN", "permission.allow_named_permission"), "是否授予\u201c%{permission}\u201d权限？");
  EXPECT_EQ(catalog.lookup("en", "model_option.amp_fast_description"),
            "Use Amp's faster serving tier at a higher usage rate");
  EXPECT_EQ(catalog.lookup("en", "usage_error.codex_access_token_missing"),
            "Codex auth.json has no access token; run `codex login`");
  // Japanese uses one text for the singular and plural keys, where English needs two.
  EXPECT_EQ(catalog.lookup("ja", "activity.browsed_page"), catalog.lookup("ja", "activity.browsed_pages"));
  EXPECT_NE(catalog.lookup("en", "activity.browsed_page"), catalog.lookup("en", "activity.browsed_pages"));
}

TEST(MessageCatalog, LookupIsExactAndHasNoFallback) {
  const auto& catalog = message_catalog();
  EXPECT_EQ(catalog.lookup("en", "_version"), std::nullopt);
  EXPECT_EQ(catalog.lookup("ja", "_version"), "1");
  EXPECT_EQ(catalog.lookup("zh-CN", "_version"), "1");
  // Locale names match by exact spelling and case, and are not shortened: "en-US" finds nothing
  // here although "en" exists. An unknown locale gives a null pointer, not an empty set of
  // entries.
  for (std::string_view locale : {"zh-cn", "zh", "en-US", "EN", "fr", ""}) {
    EXPECT_EQ(catalog.lookup(locale, "common.deny"), std::nullopt) << locale;
    EXPECT_EQ(catalog.entries(locale), nullptr) << locale;
  }
  for (std::string_view locale : kLocales) {
    EXPECT_EQ(catalog.lookup(locale, "no.such_key"), std::nullopt);
    EXPECT_EQ(catalog.lookup(locale, " common.deny"), std::nullopt);
    EXPECT_EQ(catalog.lookup(locale, "COMMON.DENY"), std::nullopt);
  }
  EXPECT_EQ(catalog.locale_names(), (std::vector<std::string_view>{"en", "ja", "zh-CN"}));
}

TEST(MessageCatalog, BothCopiesHoldTheSameEntriesInSeparateInstances) {
  const auto& table = message_catalog();
  const auto& protocol = protocol_message_catalog();
  EXPECT_NE(&table, &protocol);
  for (std::string_view locale : kLocales) {
    const auto* ours = table.entries(locale);
    const auto* theirs = protocol.entries(locale);
    ASSERT_TRUE(ours && theirs);
    // Copying into std::map sorts both sides, so the comparison does not depend on how the
    // catalogs order their entries.
    EXPECT_EQ(std::map(ours->begin(), ours->end()), std::map(theirs->begin(), theirs->end()));
  }
}

TEST(MessageCatalog, AddingALocaleTwiceMergesLaterTextsOverEarlierOnes) {
  Catalog catalog;
  // The second call replaces a.one, leaves a.two alone and adds a.three, and the locale is still
  // listed once.
  catalog.add_locale("en", {{"a.one", "first"}, {"a.two", "kept"}});
  catalog.add_locale("en", {{"a.one", "second"}, {"a.three", "new"}});
  EXPECT_EQ(catalog.lookup("en", "a.one"), "second");
  EXPECT_EQ(catalog.lookup("en", "a.two"), "kept");
  EXPECT_EQ(catalog.lookup("en", "a.three"), "new");
  EXPECT_EQ(catalog.locale_names().size(), 1u);
}

TEST(MessageCatalog, FillingLeavesTheCurrentLocaleAlone) {
  // Starts from a locale other than the default, so a fill that reset the process-wide setting
  // would show.
  ScopedLocale locale("ja");
  auto filled = fill_message_catalog();
  EXPECT_EQ(*current_locale(), "ja");
  EXPECT_EQ(filled.lookup("ja", "common.deny"), "拒否");
}

std::atomic<int> fills{0};
// A plain function with a counter outside it, so the number of fills can be read after LazyCatalog
// has called it. The counter is atomic because the call may come from any of the racing threads.
Catalog counting_fill() {
  fills.fetch_add(1);
  return fill_message_catalog();
}

TEST(MessageCatalog, ConcurrentFirstUsesFillOnce) {
  LazyCatalog lazy(counting_fill);
  constexpr int kThreads = 16;
  // Holds the threads until all 16 have arrived, so that their first calls to get overlap as
  // closely as possible.
  std::latch start(kThreads);
  // Sized before the threads start. Each thread writes its own slot, so the vector needs no lock.
  std::vector<const Catalog*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &lazy.get();
      EXPECT_EQ(seen[i]->lookup("en", "common.deny"), "Deny");
    });
  }
  // Joining comes before the reads of seen, and before the locals that the threads refer to go
  // away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fills.load(), 1);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const Catalog* c) { return c == seen[0]; }));
  (void)lazy.get();
  EXPECT_EQ(fills.load(), 1);
}

TEST(MessageCatalog, ProcessWideTablesAreOneInstanceAcrossThreads) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Each slot pairs the addresses of both tables as one thread saw them. Comparing with slot 0 is
  // enough to show that all threads agree.
  std::vector<std::pair<const Catalog*, const Catalog*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = {&message_catalog(), &protocol_message_catalog()};
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& pair : seen) EXPECT_EQ(pair, seen[0]);
}

}  // namespace
}  // namespace orvo::messages
