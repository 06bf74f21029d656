/*
 * Holds the message formats in function-local statics, built on first use, so the returned
 * references stay valid until the statics are destroyed at exit.
 */
#include "core/experimental/locale/locale.h"

namespace quorlane::locale {

const Locale& Current() {
  static const Locale english{
      "en_US",
      "%s is deprecated in quorlane %s and will be removed in quorlane %s please checkout "
      "documentation for migration.",
      "%s is deprecated in quorlane %s and will be removed in quorlane %s.",
  };
  return english;
}

// English is not in this table, so a lookup of "en_US" finds nothing.
const std::map<std::string, Locale, std::less<>>& Locales() {
  static const std::map<std::string, Locale, std::less<>> table = [] {
    // Contains no "%s", so both formats keep exactly three placeholders.
    const std::string advice =
        "\n\n如果您不明白此消息意味着什么：您的配置文件已过时，且将很快不可用。"
        "请联系您的配置提供者以更新配置。";
    std::map<std::string, Locale, std::less<>> locales;
    locales["zh_CN"] = Locale{
        "zh_CN",
        "%s 已在 quorlane %s 中被弃用，且将在 quorlane %s 中被移除，请参阅迁移指南。" + advice,
        "%s 已在 quorlane %s 中被弃用，且将在 quorlane %s 中被移除。" + advice,
    };
    return locales;
  }();
  return table;
}

}  // namespace quorlane::locale
