/*
 * Follows a message from locale choice to finished text. translate_in_locale tries the given
 * locale, then shorter forms, then English, and reports a miss as nullopt. translate_text does
 * this for the process's current locale and returns the key on a miss, while message_text also
 * fills placeholders. Tests that change the current locale do so through ScopedLocale, because
 * later tests expect to find "en" again.
 */
#include "messages/lookup.hpp"

#include <gtest/gtest.h>

#include "messages/catalog.hpp"
#include "messages/locale.hpp"
#include "messages/protocol_catalog.hpp"
#include "tests/messages/scoped_locale.hpp"

namespace orvo::messages {
namespace {

TEST(TranslateInLocale, FallsBackThroughShorterLocalesToEnglish) {
  // A locale loses its trailing parts until a held one is left, so "de-AT" ends in English. Case
  // still matters, which is why "ZH-CN" gives the English "Deny".
  EXPECT_EQ(translate_in_locale("zh-CN", "errors.provider_exited"), "%{provider} 已退出（%{status}）");
  EXPECT_EQ(translate_in_locale("de-AT", "errors.provider_exited"), "%{provider} exited with %{status}");
  EXPECT_EQ(translate_in_locale("ja", "common.deny"), "拒否");
  EXPECT_EQ(translate_in_locale("en-US", "common.deny"), "Deny");
  EXPECT_EQ(translate_in_locale("", "common.deny"), "Deny");
  EXPECT_EQ(translate_in_locale("ZH-CN", "common.deny"), "Deny");
  // "_version" is missing from "en", so it shows which locale answered.
  EXPECT_EQ(translate_in_locale("ja-JP", "_version"), "1");
  EXPECT_EQ(translate_in_locale("ja-x-kana", "_version"), "1");
  EXPECT_EQ(translate_in_locale("zh-CN-x-x", "_version"), "1");
  // Neither "zh-Hant-TW" nor its shorter forms are held; "zh-CN" is not tried as a relative.
  // English comes last and lacks the key, so nothing is found.
  EXPECT_EQ(translate_in_locale("zh-Hant-TW", "_version"), std::nullopt);
  EXPECT_EQ(translate_in_locale("en", "_version"), std::nullopt);
  EXPECT_EQ(translate_in_locale("ja", "no.such_key"), std::nullopt);
}

TEST(FillPlaceholders, SubstitutesInOnePass) {
  struct Case {
    std::string_view text;
    std::vector<MessageArg> args;
    std::string_view want;
  };
  // A name runs from "%{" to the next "}". In "%{a %{b}" the name is therefore "a %{b", which no
  // argument has, and the whole stretch stays as it is. Arguments are found by name, so their
  // order is free and unused ones are ignored.
  const Case cases[] = {
      {"%{provider} exited with %{status}", {{"provider", "Claude Code"}, {"status", "exit code: 3"}},
       "Claude Code exited with exit code: 3"},
      {"%{provider} exited with %{status}", {{"provider", "Pi"}}, "Pi exited with %{status}"},
      // A value is inserted unchanged, never scanned for placeholders again.
      {"%{a} and %{b}", {{"a", "%{b}"}, {"b", "B"}}, "%{b} and B"},
      {"%{provider} … %{provider}", {{"provider", "Codex"}}, "Codex … Codex"},
      {"%{url} で %{pattern} を検索", {{"pattern", "P"}, {"url", "U"}}, "U で P を検索"},
      {"50% of %{count}%", {{"count", "3"}}, "50% of 3%"},
      {"%%{count}", {{"count", "3"}}, "%3"},
      {"unclosed %{count", {{"count", "3"}}, "unclosed %{count"},
      {"%{a %{b}", {{"b", "B"}}, "%{a %{b}"},
      {"%{}", {{"", "empty"}}, "empty"},
      {"Deny", {{"provider", "Codex"}}, "Deny"},
      {"", {{"a", "b"}}, ""},
      {"%{x}", {{"x", ""}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, c.args), c.want) << c.text;
  }
}

TEST(MessageText, UsesTheKeyItselfWhenNoLocaleHasIt) {
  EXPECT_EQ(message_text("no.such_key"), "no.such_key");
  // On a miss the key serves as the text and still goes through placeholder filling, so x=key
  // turns "no.such_%{x}" into "no.such_key".
  EXPECT_EQ(message_text("no.such_%{x}", {{"x", "key"}}), "no.such_key");
  EXPECT_EQ(message_text("errors.provider_exited", {{"provider", "Claude Code"}, {"status", "S"}}),
            "Claude Code exited with S");
  EXPECT_EQ(message_text_in("zh-CN", "activity.find_in_url", {{"pattern", "foo"}, {"url", "https://a.test"}}),
            "在 https://a.test 中查找 foo");
}

TEST(TranslateText, GivesEnglishTextsByDefault) {
  // The texts below are English only while this holds, so it is checked first.
  EXPECT_EQ(*current_locale(), "en");
  EXPECT_EQ(translate_text("activity.read_file"), "Read file");
  EXPECT_EQ(translate_text("usage.weekly_all_models"), "Weekly \u00b7 all models");
  EXPECT_EQ(translate_text("usage.limit_suffix"), " limit");
  EXPECT_EQ(translate_text("activity.output_truncated"), "\n\n\u2026 output truncated");
  // English has no such entry, so this is the key coming back, not a version.
  EXPECT_EQ(translate_text("_version"), "_version");
}

TEST(TranslateText, GivesTheKeyForAnUnknownKey) {
  EXPECT_EQ(translate_text("no.such_key"), "no.such_key");
  EXPECT_EQ(translate_text(""), "");
  EXPECT_EQ(translate_text("Common.Deny"), "Common.Deny");
}

TEST(TranslateText, FollowsTheCurrentLocaleWithFallbacks) {
  struct Case {
    std::string_view locale;
    std::string_view key;
    std::string_view want;
  };
  // "ja-JP" answers "1" through "ja", which English could not do. "zh-TW" shortens to "zh", which
  // is not held, and so ends in English.
  const Case cases[] = {
      {"ja", "_version", "1"},          {"ja-JP", "_version", "1"},      {"zh-CN", "common.deny", "拒绝"},
      {"zh-TW", "common.deny", "Deny"}, {"ZH-CN", "common.deny", "Deny"}, {"fr", "background.process", "Process"},
      {"", "common.deny", "Deny"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the old locale is back before the next case sets its own.
    ScopedLocale locale{std::string(c.locale)};
    EXPECT_EQ(translate_text(c.key), c.want) << c.locale << " " << c.key;
  }
}

TEST(TranslateText, AnUnknownCaseOfALocaleGivesEveryEnglishText) {
  ScopedLocale locale("ZH-CN");
  // Takes its keys from the English entries themselves, so a single text from another locale would
  // fail the comparison.
  for (const auto& [key, text] : *protocol_message_catalog().entries("en")) {
    EXPECT_EQ(translate_text(key), text) << key;
  }
}

TEST(CurrentLocale, ASnapshotOutlivesALaterChange) {
  // The snapshot shares ownership of the name. Changing the locale must put a new string in place,
  // not alter the one that earlier callers still hold.
  auto before = current_locale();
  {
    ScopedLocale locale("ja");
    EXPECT_EQ(*before, "en");
    EXPECT_EQ(*current_locale(), "ja");
  }
  // Leaving the inner block ran the destructor, which set the saved name again.
  EXPECT_EQ(*current_locale(), "en");
}

}  // namespace
}  // namespace orvo::messages
