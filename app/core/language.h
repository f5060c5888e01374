// The language a front end speaks to its user, chosen once at start.
#pragma once

#include <string_view>

#include "app/core/messages.h"

namespace app {

// POSIX locale variables in their order of precedence: the first one set and
// not empty decides. A locale that starts with "ja" is Japanese; any other,
// "C", "POSIX" and none at all included, is English.
Language LanguageOfLocale(const char* lcAll, const char* lcMessages, const char* lang);

// Windows: the user's UI language (a LANGID); Japanese when its primary
// language is.
Language LanguageOfUiLanguage(unsigned short langId);

// The user's language: the process environment on POSIX systems, the user's
// UI language on Windows.
Language UserLanguage();

}  // namespace app
