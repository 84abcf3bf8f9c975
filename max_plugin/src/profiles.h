#pragma once

// What differs between the builds for host versions 2012 to 2026. The core
// is one; each library KEP_Rendering_<year> activates its own row.

#include "minwin.h"

#include <vector>

enum class MenuKind { Legacy2012, LegacyRemovedAtDestruction, LegacyKeptAtDestruction, Cui };
enum class MaxScriptForm { NarrowQuietResult, WideQuietResult, WideQuietResultLog, WideSourceQuietResultLog };

struct PluginProfile {
    int year;
    DWORD libVersion;
    DWORD classIdA, classIdB;
    const char *className;     // the global utility class
    MenuKind menu;
    MaxScriptForm maxScript;
    bool jobFolderBesideScene; // else the cache folder of the local application data
    bool narrowText;           // the 2012 host's multibyte texts
    bool languagePackLocale;   // set in the DLL entry
    DWORD menuBarContext;      // legacy menu-bar context id
    bool olderPanel = false;   // the 2012 analysis, panel and camera dialog
};

const std::vector<PluginProfile> &PluginProfiles();
const PluginProfile *ProfileForYear(int year);

// The build's row; the library's entry sets it when it loads (2026 unless set).
const PluginProfile &ActiveProfile();
void SetActiveProfile(int year);

const char *MenuKindName(MenuKind kind);
const char *MaxScriptFormName(MaxScriptForm form);
