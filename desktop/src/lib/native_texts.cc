/*
 * Turns a key into user-facing text: Localize takes the language from UiLanguage, NativeText maps
 * language and key to one entry of the compiled-in table, and ReplacePlaceholders fills in the
 * values. The language sits in one process-wide slot guarded by a shared mutex. SetUiLanguage
 * fills it, or else the first UiLanguage call does so from the system's language names. The slot
 * holds a view, so only text with static lifetime may be stored there.
 */
#include "desktop/src/lib/native_texts.h"

#include <mutex>
#include <shared_mutex>

#include "desktop/src/lib/native_texts_table.h"
#include "platform/desktop/os_locales.h"

namespace tamrik {
namespace {

// The position found here also indexes kNativeTables, so both lists must keep the same order. The
// match is exact: "zh-hans" gives -1.
int LanguageIndex(std::string_view lang) {
  for (size_t i = 0; i < std::size(kUiLanguages); ++i) {
    if (kUiLanguages[i] == lang) return static_cast<int>(i);
  }
  return -1;
}

// The position is the same in every language's array, so one search serves whichever language is
// chosen.
int KeyIndex(std::string_view key) {
  for (size_t i = 0; i < kNativeKeys.size(); ++i) {
    if (kNativeKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// The UI language slot: empty until worked out or set, never emptied again.
// It only ever refers to one of the constants of kUiLanguages.
std::shared_mutex slot_mutex;
std::string_view slot;

// Only ASCII letters are folded, whatever the C locale, and "_" becomes "-", so "zh_Hant_TW" turns
// into "zh-hant-tw". Other bytes pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

// The UI language one system name gives, or empty.
std::string_view LanguageOf(std::string_view name) {
  const std::string norm = Lower(name);
  const size_t dash = norm.find('-');
  // Without a dash, `dash` is npos and substr takes the whole name, so "ko" and "ko-KR" both give
  // "ko".
  const std::string primary = norm.substr(0, dash);
  if (primary == "zh") {
    // Bare "zh" must leave here: npos + 1 wraps to 0, and the loop below would then scan the
    // language itself as a subtag.
    if (dash == std::string::npos) return "zh-Hans";
    bool traditional = false, simplified = false;
    std::string_view rest = std::string_view(norm).substr(dash + 1);
    // Looks at every subtag after the language, wherever it stands: "zh-hant-tw" yields "hant",
    // then "tw".
    while (true) {
      const size_t next = rest.find('-');
      const std::string_view sub = rest.substr(0, next);
      if (sub == "tw" || sub == "hk" || sub == "mo" || sub == "hant") traditional = true;
      if (sub == "hans") simplified = true;
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
    // An explicit "hans" outranks the region: "zh-Hans-HK" sets both flags and gives zh-Hans,
    // while "zh-HK" gives zh-Hant. With neither flag, as for "zh-SG", the answer is zh-Hans.
    return traditional && !simplified ? "zh-Hant" : "zh-Hans";
  }
  for (std::string_view code : {"en", "ko", "ja", "vi", "fa"}) {
    if (primary == code) return KnownUiLanguage(code);
  }
  // Empty tells ResolveUiLanguage to try the next name.
  return {};
}

}  // namespace

std::string_view KnownUiLanguage(std::string_view code) {
  const int i = LanguageIndex(code);
  return i < 0 ? std::string_view() : kUiLanguages[i];
}

std::optional<std::string_view> NativeText(std::string_view lang, std::string_view key) {
  const int l = LanguageIndex(lang);
  const int k = KeyIndex(key);
  // Both indexes must be checked before the lookup, since -1 would read outside the arrays.
  if (l < 0 || k < 0) return std::nullopt;
  return (*kNativeTables[l])[k];
}

// An unknown key misses in both lookups and comes back as its own text, so the caller still has
// something to show.
std::string Localize(std::string_view key) {
  if (auto text = NativeText(UiLanguage(), key)) return std::string(*text);
  if (auto text = NativeText(kFallbackLanguage, key)) return std::string(*text);
  return std::string(key);
}

// Each pair works on the result of the one before, so a value that contains a later pair's
// placeholder is expanded too: "{a}" with a = "{b}" and then b = "x" ends as "x".
std::string ReplacePlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string pattern = "{" + name + "}";
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(pattern, from)) != std::string::npos;) {
      out.append(text, from, at - from);
      out += value;
      // The search goes on behind the match in the old text, so a value holding its own
      // placeholder is not expanded again and cannot loop forever.
      from = at + pattern.size();
    }
    // Copies what follows the last match, or the whole text when nothing matched.
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string LocalizeWith(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values) {
  return ReplacePlaceholders(Localize(key), values);
}

// The list's order is the order of preference: {"fr-FR", "ko-KR"} gives "ko", because French is
// not among the known languages. An empty list gives "en".
std::string_view ResolveUiLanguage(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::string_view lang = LanguageOf(name); !lang.empty()) return lang;
  }
  return kFallbackLanguage;
}

std::string_view UiLanguage() {
  {
    std::shared_lock lock(slot_mutex);
    if (!slot.empty()) return slot;
  }
  // Ask the system without holding a lock; a code set meanwhile wins.
  const std::string_view resolved = ResolveUiLanguage(OsLocales());
  std::unique_lock lock(slot_mutex);
  // The slot is checked again because another thread may have filled it between the two locks.
  // Returning `slot` rather than `resolved` gives this caller the same language as everyone else.
  if (slot.empty()) slot = resolved;
  return slot;
}

void SetUiLanguage(std::string_view code) {
  const std::string_view known = KnownUiLanguage(code);
  if (known.empty()) return;
  std::unique_lock lock(slot_mutex);
  // Stores the constant from kUiLanguages, not `code`: the slot is only a view, and the caller's
  // buffer may be gone by the next read.
  slot = known;
}

}  // namespace tamrik
