/*
 * Loads string resources of the module in g_hInstance into per-thread 256-character buffers,
 * returning null when none load. A returned pointer lasts until the same function runs again on
 * that thread; ResText copies the text out.
 */
#include "plugin.h"

HINSTANCE g_hInstance = nullptr;

namespace {

const WCHAR *loadInto(WCHAR *buffer, int id)
{
    if (!g_hInstance)
        return nullptr;
    return LoadStringW(g_hInstance, UINT(id), buffer, 256) > 0 ? buffer : nullptr;
}

} // namespace

const WCHAR *LoadResString(int id)
{
    thread_local WCHAR buffer[256];
    return loadInto(buffer, id);
}

// Its own buffer, so a pointer from LoadResString survives this call.
const WCHAR *LoadResString2(int id)
{
    thread_local WCHAR buffer[256];
    return loadInto(buffer, id);
}

std::u16string ResText(int id)
{
    const WCHAR *text = LoadResString(id);
    return text ? std::u16string(text) : std::u16string();
}

WORD BoxLanguage(const std::u16string &flag)
{
    return flag == u"0" ? 1033 : 1;
}

WORD BoxLanguage()
{
    return BoxLanguage(ResText(57));
}

KEPRenderingConfigMgr *GetConfigMgr()
{
    static KEPRenderingConfigMgr instance;
    return &instance;
}
