/*
 * Holds the table of build settings for each host year and the current selection. The table is
 * built once on first use, and olderPanel is then set from the year alone. ProfileForYear looks
 * rows up by year, and SetActiveProfile stores a pointer into the table. ActiveProfile falls back
 * to the 2026 row until a known year is set, and the two name functions turn the enums into
 * readable text.
 */
#include "profiles.h"

namespace {

// Points into the static vector, which never changes after it is built, so the pointer stays valid
// for the process.
const PluginProfile *g_active = nullptr;

std::vector<PluginProfile> makeProfiles()
{
    using M = MenuKind;
    using S = MaxScriptForm;
    // One menu bar context is shared by 2013 to 2024. The 2012 build has its own, and the Cui rows
    // use 0.
    const DWORD legacyContext = 0x411A1C29;
    // The fields follow PluginProfile's aggregate order, starting with year. Rows that share a
    // class-id pair also share a class name, except 2020 to 2026, where each year names its own
    // class.
    return {
        {2012, 0x36B02600, 0x4CEB29D2, 0x4A0F500A, "KEP_Rendering_2012", M::Legacy2012, S::NarrowQuietResult, true, true, false, 0x1B964CC8},
        {2013, 0x3A982800, 0x2E87AC90, 0x85FBF488, "KEP_Rendering", M::LegacyRemovedAtDestruction, S::WideQuietResult, true, false, true, legacyContext},
        {2014, 0x3E802A00, 0x2E87AC90, 0x85FBF488, "KEP_Rendering", M::LegacyRemovedAtDestruction, S::WideQuietResult, true, false, true, legacyContext},
        {2015, 0x42682C00, 0x2E87AC90, 0x85FBF488, "KEP_Rendering", M::LegacyRemovedAtDestruction, S::WideQuietResult, true, false, true, legacyContext},
        {2016, 0x46502E00, 0x2E87AC90, 0x85FBF488, "KEP_Rendering", M::LegacyRemovedAtDestruction, S::WideQuietResult, true, false, true, legacyContext},
        {2017, 0x4A383000, 0x2E87AC90, 0x85FBF488, "KEP_Rendering", M::LegacyRemovedAtDestruction, S::WideQuietResult, true, false, true, legacyContext},
        {2018, 0x4E203200, 0x2E87AC90, 0x85FBF488, "KEP_Rendering", M::LegacyRemovedAtDestruction, S::WideQuietResult, true, false, true, legacyContext},
        {2019, 0x52083400, 0x2E87AC90, 0x85FBF488, "KEP_Rendering", M::LegacyRemovedAtDestruction, S::WideQuietResultLog, true, false, true, legacyContext},
        {2020, 0x55F03700, 0x72F4129D, 0x8D4CFEC8, "KEP_Rendering_2020", M::LegacyKeptAtDestruction, S::WideQuietResultLog, true, false, true, legacyContext},
        {2021, 0x59D83900, 0x92E04770, 0x337202D3, "KEP_Rendering_2021", M::LegacyKeptAtDestruction, S::WideQuietResultLog, true, false, true, legacyContext},
        {2022, 0x5DC03C00, 0x92E04770, 0x337202D3, "KEP_Rendering_2022", M::LegacyKeptAtDestruction, S::WideSourceQuietResultLog, true, false, true, legacyContext},
        {2023, 0x61A83E00, 0x92E04770, 0x337202D3, "KEP_Rendering_2023", M::LegacyKeptAtDestruction, S::WideSourceQuietResultLog, true, false, true, legacyContext},
        {2024, 0x65904000, 0x974E9F69, 0x4F1324FE, "KEP_Rendering_2024", M::LegacyKeptAtDestruction, S::WideSourceQuietResultLog, true, false, true, legacyContext},
        {2025, 0x69784200, 0x485C2835, 0x70747835, "KEP_Rendering_2025", M::Cui, S::WideSourceQuietResultLog, false, false, true, 0},
        {2026, 0x6D604400, 0x485C2835, 0x70747835, "KEP_Rendering_2026", M::Cui, S::WideSourceQuietResultLog, false, false, true, 0},
    };
}

std::vector<PluginProfile> withOlderPanel(std::vector<PluginProfile> rows)
{
    // Overwrites whatever each row gave olderPanel: after this, only the 2012 row has it set.
    for (PluginProfile &p : rows)
        p.olderPanel = p.year == 2012;
    return rows;
}

} // namespace

const std::vector<PluginProfile> &PluginProfiles()
{
    // A function-local static, built once on the first call with the thread-safe initialisation
    // that C++11 guarantees.
    static const std::vector<PluginProfile> profiles = withOlderPanel(makeProfiles());
    return profiles;
}

const PluginProfile *ProfileForYear(int year)
{
    // A linear scan that returns the first row matching the year, or null for a year without a
    // row.
    for (const PluginProfile &p : PluginProfiles()) {
        if (p.year == year)
            return &p;
    }
    return nullptr;
}

const PluginProfile &ActiveProfile()
{
    // Dereferencing the fallback is sound because the table always has a 2026 row.
    return g_active ? *g_active : *ProfileForYear(2026);
}

void SetActiveProfile(int year)
{
    // An unknown year leaves the earlier selection, or the 2026 fallback, in place.
    if (const PluginProfile *p = ProfileForYear(year))
        g_active = p;
}

const char *MenuKindName(MenuKind kind)
{
    switch (kind) {
    case MenuKind::Legacy2012: return "legacy, 2012 variant";
    case MenuKind::LegacyRemovedAtDestruction: return "legacy, removed at destruction";
    case MenuKind::LegacyKeptAtDestruction: return "legacy, kept at destruction";
    case MenuKind::Cui: return "CUI";
    }
    // Values outside the enum give an empty name instead of a null pointer.
    return "";
}

const char *MaxScriptFormName(MaxScriptForm form)
{
    switch (form) {
    case MaxScriptForm::NarrowQuietResult: return "narrow text, quiet errors, result";
    case MaxScriptForm::WideQuietResult: return "wide text, quiet errors, result";
    case MaxScriptForm::WideQuietResultLog: return "wide text, quiet errors, result, log quiet errors";
    case MaxScriptForm::WideSourceQuietResultLog: return "wide text, script source, quiet errors, result, log quiet errors";
    }
    // Values outside the enum give an empty name, as in MenuKindName.
    return "";
}
