// The main panel (dialog 102).

#include "plugin.h"

#include "maxsdk.h"

namespace {

INT_PTR MainPanelDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL)
            EndDialog(hwnd, 0);
        return TRUE;
    case WM_CLOSE:
        EndDialog(hwnd, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void OpenMainPanel(KEPRenderingConfigMgr *mgr)
{
    Interface *core = GetCOREInterface();
    DialogBoxParamW(g_hInstance, MAKEINTRESOURCEW(102), core ? core->GetMAXHWnd() : nullptr, MainPanelDlgProc,
                    LPARAM(mgr));
}
