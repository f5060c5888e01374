/*
 * Maps the user's environment to English or Japanese: the first set locale variable on POSIX, the
 * UI language ID on Windows.
 */
#ifdef _WIN32
#include "platform/win32.h"  // first, as every Windows translation unit
#endif

#include "app/core/language.h"

#include <cstdlib>

namespace app {

Language LanguageOfLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (value == nullptr || *value == '\0') continue;
        // Only the first set variable counts: LC_ALL=C together with LANG=ja_JP.UTF-8 gives
        // English.
        return std::string_view(value).substr(0, 2) == "ja" ? Language::Japanese : Language::English;
    }
    return Language::English;
}

Language LanguageOfUiLanguage(unsigned short langId) {
    constexpr unsigned short kPrimaryJapanese = 0x11;  // LANG_JAPANESE
    // The low ten bits of a LANGID are its primary language: 0x0411 & 0x3FF is 0x11.
    return (langId & 0x3FF) == kPrimaryJapanese ? Language::Japanese : Language::English;
}

Language UserLanguage() {
#ifdef _WIN32
    return LanguageOfUiLanguage(::GetUserDefaultUILanguage());
#else
    return LanguageOfLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
#endif
}

}  // namespace app
