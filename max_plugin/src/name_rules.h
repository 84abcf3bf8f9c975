#pragma once

// Character rules for scene names and asset paths, applied per code point
// (a character outside the Basic Multilingual Plane never matches).

#include <string>

// Whole-text match of the scene-name class: ASCII letters and digits,
// U+4E00 to U+9FFF, ~ ! # ? ^ ( ) } : . ; blank , [ ] + _ = - and U+FE39, U+20AC.
bool MatchesSceneNamePattern(const std::u16string &name);
// Whole-text match of the asset-path class.
bool MatchesAssetPathPattern(const std::u16string &path);
// At least one character of U+0400 to U+052F.
bool HasCyrillic(const std::u16string &text);
