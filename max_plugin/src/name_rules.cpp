/*
 * Checks scene names and asset paths against character whitelists: ASCII letters and digits, the
 * 4E00–9FFF ideograph block, and a punctuation set for each pattern. Empty text or any surrogate
 * fails.
 */
#include "name_rules.h"

namespace {

bool isAsciiAlnum(char32_t c)
{
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
}

bool isCjk(char32_t c)
{
    return c >= 0x4E00 && c <= 0x9FFF;
}

template <typename Pred>
bool allCodePoints(const std::u16string &text, Pred pred)
{
    if (text.empty())
        return false; // "+": at least one character
    // Code units are tested one by one, so every character outside the Basic Multilingual Plane
    // fails.
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDFFF)
            return false; // a surrogate: a character outside the class
        if (!pred(c))
            return false;
    }
    return true;
}

} // namespace

bool MatchesSceneNamePattern(const std::u16string &name)
{
    // The set includes a space and a dot, so "scene 01.max" passes; '/' is absent, so "a/b" fails
    // here but passes the asset-path check.
    static const std::u16string extra = u"~!#?^()}:.; ,[]+_=-\uFE39\u20AC";
    return allCodePoints(name, [](char32_t c) {
        return isAsciiAlnum(c) || isCjk(c) || extra.find(char16_t(c)) != std::u16string::npos;
    });
}

bool MatchesAssetPathPattern(const std::u16string &path)
{
    static const std::u16string extra = u"~!@#$&^(){}:; '`,.[]+_=/-\\"
                                        u"\uFF01\uFFE5\u2026\uFF08\uFF09\u2014\u300C\u300D\u3010\u3011\u3001"
                                        u"\uFF1B\u201C\u201D\u2019\u2018\u300A\u300B\u00B7\uFF1F\uFF1A\uFF0C\u3002";
    return allCodePoints(path, [](char32_t c) {
        return isAsciiAlnum(c) || isCjk(c) || extra.find(char16_t(c)) != std::u16string::npos;
    });
}

bool HasCyrillic(const std::u16string &text)
{
    for (char16_t c : text) {
        // Code units 0400–052F count; for example, U+0416 gives true.
        if (c >= 0x0400 && c <= 0x052F)
            return true;
    }
    return false;
}
