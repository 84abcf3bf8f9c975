#pragma once

// Module-wide pieces of the plug-in: the module handle, the string loaders
// and the configuration manager instance.

#include "minwin.h"

#include <string>

// Handle of the plug-in module, kept by DllMain on process attach.
extern HINSTANCE g_hInstance;

// String `id` of the plug-in's string table, in a buffer of 256 UTF-16
// characters; null when the module is not yet kept or the string is missing.
// Each thread has its own buffers, so the user-interface thread and the
// submission worker never overwrite each other's text; the next call in the
// same thread does, so callers copy the text.
const WCHAR *LoadResString(int id);
const WCHAR *LoadResString2(int id); // a second buffer, for two texts at once

// The same text as an owned string; "" when missing.
std::u16string ResText(int id);

// Language of the plug-in's message boxes: 1033 when the flag (string 57) is
// exactly "0", else 1.
WORD BoxLanguage(const std::u16string &flag);
WORD BoxLanguage();

class qor_Noncopyable
{
protected:
    qor_Noncopyable() = default;
    ~qor_Noncopyable() = default;
    qor_Noncopyable(const qor_Noncopyable &) = delete;
    qor_Noncopyable &operator=(const qor_Noncopyable &) = delete;
};

// Passed as the creation parameter of dialogs 102, 103 and 104.
class KEPRenderingConfigMgr : private qor_Noncopyable
{
};

KEPRenderingConfigMgr *GetConfigMgr();
void OpenMainPanel(KEPRenderingConfigMgr *mgr);
