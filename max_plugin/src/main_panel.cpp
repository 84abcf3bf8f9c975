// The main panel (dialog 102), the wait box (104) and the invalid-names
// dialog (111). All run in the host's user-interface thread, except the wait
// box, which runs in a thread of its own during a submission.
//
// Opening: WM_INITDIALOG -> WinSock -> ranges -> InitMainPanel:
//   settings -> version check -> scene name -> analysis -> parse
//   -> table, warnings, layout -> remembered choices -> camera names
// Every refusal shows its message and ends the panel.

#include "main_panel.h"

#include "analysis.h"
#include "name_rules.h"
#include "panel_state.h"
#include "panel_ui.h"
#include "plugin.h"
#include "profiles.h"
#include "settings.h"
#include "submission.h"
#include "text_helpers.h"

#include "maxsdk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace {

// Compared in InitMainPanel against config.lowerVersion; if that text ranks above this one the
// panel refuses to open with message 58. For example, a lowerVersion of "1.4" compares 1 with 1,
// then 4 with 3, and so is refused.
const char16_t kPluginVersion[] = u"1.3.7";
// Private message handled by MainPanelDlgProc: it rebuilds the camera rows from state.cameras and
// adds the TIFF warning where needed.
const UINT kCamerasChanged = WM_USER + 1; // 0x401

// Both texts come from resource ids, and the box uses the language BoxLanguage() returns; plain
// MB_OK unless a type is given.
void box(HWND owner, int textId, int captionId, UINT type = MB_OK)
{
    MessageBoxExW(owner, ResText(textId).c_str(), ResText(captionId).c_str(), type, BoxLanguage());
}

// The user cancels a running submission: from the wait box, or by closing
// the panel, which then ends once the worker is done with it.
void cancelSubmission(bool closePanel)
{
    // Only flags in the shared PanelState are set; nothing is stopped or ended here.
    PanelState &state = GetPanelState();
    if (closePanel)
        state.panelCloseAsked = true;
    state.submitCancel = true;
}

std::u16string editText(HWND dialog, int id)
{
    // At most 259 characters are read; GetDlgItemTextW returns the count copied, so the string is
    // built from exactly that many.
    WCHAR text[260];
    const UINT n = GetDlgItemTextW(dialog, id, text, 260);
    return std::u16string(text, n);
}

void enable(HWND dialog, std::initializer_list<int> ids, bool on)
{
    for (int id : ids)
        EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE);
}

void show(HWND dialog, std::initializer_list<int> ids, bool on)
{
    for (int id : ids)
        PanelUi::ShowControl(dialog, id, on);
}

void rebuildDisplayList(HWND panel)
{
    PanelState &state = GetPanelState();
    // The list is rebuilt from scratch on every call, warnings first and files after, so calling
    // it again never duplicates entries.
    state.displayList = state.warnings;
    state.displayList.insert(state.displayList.end(), state.fileList.begin(), state.fileList.end());
    GetPanelUi().ShowDisplayList(panel, state.displayList);
}

// Block-mode check: block rendering and the material channel exclude each other.
void checkBlockMode(HWND panel)
{
    // Only block mode touches check box 1051: it is unchecked and message 92 explains why.
    if (GetPanelState().renderMode == RenderBlock && IsDlgButtonChecked(panel, 1051) == BST_CHECKED) {
        CheckDlgButton(panel, 1051, BST_UNCHECKED);
        box(panel, 92, 68);
    }
}

void layoutForRenderer(HWND panel)
{
    PanelState &state = GetPanelState();
    // With coronaMode 0, label 1071 gets text 94 and all renderer-specific controls are hidden, so
    // no positions or values are written.
    if (state.coronaMode == 0) {
        SetDlgItemTextW(panel, 1071, ResText(94).c_str());
        show(panel, {1052, 1061, 1054, 1154, 1012, 1058, 1045, 1148, 1059, 1064, 1047, 1147, 1063}, false);
        return;
    }
    show(panel, {1057, 1055, 1056}, false);
    const double s = state.displayScale;
    double labelRow = 375, editRow = 371;
    if (s != 1.0) {
        // Rows scale by more than the display scale. At s 1.5 the factor is 1.65, giving 618.75
        // and 612.15. At s 1.25 it is 1.5, giving 562.5 and 556.5.
        const double factor = s == 1.5 ? s + 0.15 : s + 0.25;
        labelRow *= factor;
        editRow *= factor;
    }
    static const int ids[] = {1061, 1054, 1154, 1012, 1058, 1045, 1148, 1059, 1064, 1047, 1147, 1063, 1060, 1039, 1048};
    static const int chinese[] = {48, 98, 172, 193, 220, 268, 342, 365, 395, 445, 519, 540, 575, 655, 700};
    static const int other[] = {38, 88, 162, 183, 220, 278, 350, 370, 390, 475, 549, 570, 610, 690, 735};
    // The resource flag picks one of the two x tables and, when not "1", moves both rows up by 20
    // after scaling. At s 1.0 that gives 355 and 351.
    const bool flag = ResText(57) == u"1";
    if (!flag) {
        labelRow -= 20;
        editRow -= 20;
    }
    // Each of the 15 ids uses the x at the same index, scaled and truncated. For example, the
    // first entry of the second table, 38, becomes 57 at s 1.5.
    for (size_t i = 0; i < 15; ++i) {
        const int id = ids[i];
        // These seven ids go on the label row; the other eight go on the edit row, 4 units higher.
        const bool label = id == 1061 || id == 1012 || id == 1058 || id == 1059 || id == 1064 || id == 1063 || id == 1060;
        const int x = int((flag ? chinese[i] : other[i]) * s);
        PanelUi::MoveControl(panel, id, x, int(label ? labelRow : editRow));
    }
    // Values are written after placement: the pass limit as an integer, and hours and noise limit
    // with three decimals.
    PanelUi::WriteInt(panel, 1054, state.coronaPassLimit);
    PanelUi::WriteFormatted(panel, 1047, "%.3f", state.coronaHours);
    PanelUi::WriteFormatted(panel, 1045, "%.3f", state.coronaNoiseLimit);
}

// Render mode of a radio button; the 2012 build's economy mode is 0.
int radioMode(int radio)
{
    // Any other id, 1030 included, maps to economy; the older profile has its own economy
    // constant.
    switch (radio) {
    case 1031: return RenderBlock;
    case 1032: return RenderDistributed;
    case 1033: return RenderFastDistributed;
    default: return ActiveProfile().olderPanel ? RenderEconomyOlder : RenderEconomy;
    }
}

// The 2012 block-count field 1075 and its up-down 1076, usable or not.
void enableBlockCount(HWND panel, bool on)
{
    // Enabling and showing always go together for the field and its up-down.
    enable(panel, {1075, 1076}, on);
    show(panel, {1075, 1076}, on);
}

void readBlockCount(HWND panel)
{
    // std::atoi gives 0 for text that doesn't start with a number. For example, an empty field
    // stores a block count of 0.
    GetPanelState().blockCount = std::atoi(WideToUtf8(editText(panel, 1075)).c_str());
}

// The 2012 radios: no mode names, no fixed block counts; block rendering and
// fast distributed rendering take the count from 1075.
void onRenderRadioOlder(HWND panel, int radio)
{
    // ApplyRenderMode runs first and may show a refusal and re-check radio 1030. The switch below
    // still acts on the radio that was pressed.
    ApplyRenderMode(panel, radioMode(radio));
    switch (radio) {
    case 1031:
        checkBlockMode(panel);
        readBlockCount(panel);
        enableBlockCount(panel, true);
        break;
    case 1033:
        readBlockCount(panel);
        enableBlockCount(panel, true);
        break;
    case 1032:
        checkBlockMode(panel);
        enableBlockCount(panel, false);
        break;
    default:
        enableBlockCount(panel, false);
        break;
    }
}

void restoreRememberedChoices(HWND panel)
{
    PanelState &state = GetPanelState();
    // Each remembered control is read from the plugin ini by its key; an empty value means nothing
    // was stored, and the control keeps its default.
    for (int id : state.rememberedChecks) {
        const std::u16string v = ReadPluginIniValue(IniKeyForControl(id));
        if (v.empty())
            continue;
        // A stored "1" for 1044 or 1056 also enables the controls that depend on it. A "0" falls
        // to the last branch and only unchecks. Any value other than "0" or "1" is ignored.
        if (id == 1044 && v == u"1") {
            CheckDlgButton(panel, id, BST_CHECKED);
            enable(panel, {1066, 1040, 1067, 1068, 1037}, true);
        } else if (id == 1056 && v == u"1") {
            CheckDlgButton(panel, id, BST_CHECKED);
            enable(panel, {1055, 1057}, true);
        } else if (v == u"1" || v == u"0") {
            CheckDlgButton(panel, id, v == u"1" ? BST_CHECKED : BST_UNCHECKED);
        }
    }
    for (int id : state.rememberedCombos) {
        const std::u16string v = ReadPluginIniValue(IniKeyForControl(id));
        if (!v.empty())
            SendDlgItemMessageW(panel, id, CB_SETCURSEL, WPARAM(std::atoi(WideToUtf8(v).c_str())), 0);
    }
    for (int id : state.rememberedEdits) {
        const std::u16string v = ReadPluginIniValue(IniKeyForControl(id));
        if (v.empty())
            continue;
        bool take;
        switch (id) {
        // These three edits take the stored text only when the matching state value is zero, so a
        // value written by layoutForRenderer is kept. Other edits ignore a stored "0".
        case 1047: take = state.coronaSeconds == 0; break;
        case 1054: take = state.coronaPassLimit == 0; break;
        case 1045: take = state.coronaNoiseLimit == 0; break;
        default: take = v != u"0"; break;
        }
        if (take)
            SetDlgItemTextW(panel, id, v.c_str());
    }
    // Every radio stored as "1" is applied in list order, so if several are, the last one wins.
    for (int id : state.rememberedRadios) {
        if (ReadPluginIniValue(IniKeyForControl(id)) != u"1")
            continue;
        // The radio is checked before ApplyRenderMode, which may refuse the mode and move the
        // check back to 1030.
        CheckRadioButton(panel, 1030, 1033, id);
        ApplyRenderMode(panel, radioMode(id));
        checkBlockMode(panel);
    }
}

INT_PTR invalidNamesProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowTextW(hwnd, ResText(101).c_str());
        SetDlgItemTextW(hwnd, 1080, ResText(102).c_str());
        SetDlgItemTextW(hwnd, 1078, ResText(103).c_str());
        // The list box is filled from ui.invalidNames, which must be set before the dialog opens.
        for (const std::u16string &name : GetPanelUi().invalidNames)
            SendDlgItemMessageW(hwnd, 1081, LB_ADDSTRING, 0, LPARAM(name.c_str()));
        RECT work{}, own{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        GetWindowRect(hwnd, &own);
        const int w = own.right - own.left, h = own.bottom - own.top;
        // Centred on the work area. For example, a 0–1920 work area and a 400-wide dialog give
        // left = 760.
        SetWindowPos(hwnd, nullptr, work.left + (work.right - work.left - w) / 2,
                     work.top + (work.bottom - work.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        return TRUE;
    }
    case WM_COMMAND:
        // Button 1078 or Esc ends the dialog with that id as its result; every other command is
        // swallowed.
        if (LOWORD(wParam) == 1078 || LOWORD(wParam) == IDCANCEL)
            EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
    default:
        return FALSE;
    }
}

void onUpDown(HWND panel, const NMUPDOWN *n)
{
    struct Row {
        int upDown, edit;
        double step, minimum, maximum;
    };
    // Each row pairs an up-down with its edit, a step per click and a clamp range.
    static const Row rows[] = {{1048, 1039, 0.1, 0.1, 5.0},
                               {1049, 1040, 0.1, 10.0, 1000000000.0},
                               {1076, 1075, 1.0, 2.0, 10.0},
                               {1147, 1047, 0.1, 0.0, 239.0},
                               {1148, 1045, 0.1, 0.0, 100.0}};
    for (const Row &r : rows) {
        if (int(n->hdr.idFrom) != r.upDown)
            continue;
        // The new value is the current edit value plus the clicks times the step, then clamped.
        // For example, edit 1075 at 10 with +1 gives 11, clamped to 10 and written as "10.0".
        double v = PanelUi::ReadNumber(panel, r.edit) + n->iDelta * r.step;
        v = std::max(r.minimum, std::min(r.maximum, v));
        PanelUi::WriteFormatted(panel, r.edit, "%.1f", v);
    }
}

void onCameraTable(HWND panel, const NMITEMACTIVATE *n)
{
    // A negative item means the click was not on a row, so it is ignored.
    if (n->iItem < 0)
        return;
    HWND lv = GetDlgItem(panel, 1006);
    PanelState &state = GetPanelState();
    PanelUi &ui = GetPanelUi();
    if (n->hdr.code == NM_CLICK || n->hdr.code == LVN_HOTTRACK) {
        // The several-cameras button 1013 is usable only while more than one row is selected.
        EnableWindow(GetDlgItem(panel, 1013), ListView_GetSelectedCount(lv) > 1 ? TRUE : FALSE);
    } else if (n->hdr.code == NM_DBLCLK) {
        // Check boxes are copied into state.cameras before the settings dialog opens, so ticks
        // made in the table are not lost.
        ui.CopyRowChecks(panel, state.cameras);
        const int row = ListView_GetNextItem(lv, -1, LVNI_FOCUSED | LVNI_SELECTED);
        if (row < 0)
            return;
        WCHAR name[260];
        ListView_GetItemTextW(lv, row, 0, name, 260);
        // A double-click always edits a single camera, named by the focused, selected row's first
        // column.
        ui.selectedCameras.assign(1, name);
        ui.OpenCameraSettings(GetConfigMgr(), panel);
    }
}

void onSeveralCameras(HWND panel)
{
    PanelState &state = GetPanelState();
    PanelUi &ui = GetPanelUi();
    state.multiCamera = 1;
    ui.CopyRowChecks(panel, state.cameras);
    HWND lv = GetDlgItem(panel, 1006);
    ui.selectedCameras.clear();
    // All selected rows are collected in list order; the settings dialog opens only for two or
    // more names.
    for (int row = ListView_GetNextItem(lv, -1, LVNI_SELECTED); row >= 0; row = ListView_GetNextItem(lv, row, LVNI_SELECTED)) {
        WCHAR name[260];
        ListView_GetItemTextW(lv, row, 0, name, 260);
        ui.selectedCameras.push_back(name);
    }
    if (ui.selectedCameras.size() >= 2)
        ui.OpenCameraSettings(GetConfigMgr(), panel);
}

// The 2012 Submit: no job-name or asset-path questions; while a submission
// is under way the worker's status is shown.
void onSubmitOlder(HWND panel)
{
    PanelState &state = GetPanelState();
    const int status = state.submitStatus;
    // While the worker is neither idle nor above 10, its status number is shown instead of
    // starting another submission.
    if (status != ThreadIdle && status <= 10) {
        const std::u16string text = Utf8ToWide(std::to_string(status));
        MessageBoxExW(panel, text.c_str(), ResText(49).c_str(), MB_OK, BoxLanguage());
        return;
    }
    // The job name is read but not used on this path.
    GetPanelUi().GetJobName(GetDlgItem(panel, 1036));
    StartSubmission(panel);
}

void onSubmit(HWND panel)
{
    if (ActiveProfile().olderPanel)
        return onSubmitOlder(panel);
    PanelState &state = GetPanelState();
    const std::string job = GetPanelUi().GetJobName(GetDlgItem(panel, 1036));
    // An empty job name skips the check. A name that fails the pattern shows message 79 and ends
    // the whole panel, not just the submission.
    if (!job.empty() && !MatchesSceneNamePattern(Utf8ToWide(job))) {
        box(panel, 79, 49);
        EndDialog(panel, 0);
        return;
    }
    // Names with special characters need an explicit OK; Cancel leaves the panel open with nothing
    // started.
    if (state.specialChars) {
        if (MessageBoxExW(panel, ResText(100).c_str(), ResText(68).c_str(), MB_OKCANCEL, BoxLanguage()) == IDCANCEL)
            return;
    }
    StartSubmission(panel);
}

void onCommand(HWND panel, int id, int code)
{
    // Under the older profile the four radios go to onRenderRadioOlder and never reach this
    // switch.
    if (ActiveProfile().olderPanel && id >= 1030 && id <= 1033)
        return onRenderRadioOlder(panel, id);
    PanelState &state = GetPanelState();
    PanelUi &ui = GetPanelUi();
    switch (id) {
    case IDCANCEL:
        // The panel stays while a submission runs, since the worker still
        // uses it: the submission is cancelled and the worker ends the panel.
        if (state.submitStatus == ThreadRunning)
            cancelSubmission(true);
        else
            EndDialog(panel, 0);
        break;
    case 1004:
        // Reload reruns InitMainPanel without recreating columns. Results -1 and 0 have already
        // ended the panel; only -2 must be ended here.
        if (InitMainPanel(panel, ResText(49), ResText(57), false) == -2)
            EndDialog(panel, -2);
        break;
    case 1005:
        onSubmit(panel);
        break;
    case 1013:
        onSeveralCameras(panel);
        break;
    case 1028:
        ui.InvertChosen(panel, state.cameras);
        break;
    case 1029:
        ui.ChooseAll(panel, state.cameras);
        break;
    case 1030:
        state.modeName = "base";
        // Each radio sets modeName and the mode before re-checking itself. Distributed modes fix
        // the block count, 3 or 6; block mode leaves it as it was.
        ApplyRenderMode(panel, RenderEconomy);
        CheckRadioButton(panel, 1030, 1033, 1030);
        enable(panel, {1075, 1076}, false);
        break;
    case 1031:
        state.modeName = "block";
        ApplyRenderMode(panel, RenderBlock);
        CheckRadioButton(panel, 1030, 1033, 1031);
        checkBlockMode(panel);
        enable(panel, {1075, 1076}, false);
        break;
    case 1032:
        state.modeName = "dist";
        ApplyRenderMode(panel, RenderDistributed);
        CheckRadioButton(panel, 1030, 1033, 1032);
        state.blockCount = 3;
        checkBlockMode(panel);
        enable(panel, {1075, 1076}, false);
        break;
    case 1033:
        state.modeName = "dist_pro";
        ApplyRenderMode(panel, RenderFastDistributed);
        CheckRadioButton(panel, 1030, 1033, 1033);
        state.blockCount = 6;
        enable(panel, {1075, 1076}, false);
        break;
    case 1044:
        enable(panel, {1066, 1040, 1067, 1068, 1037}, IsDlgButtonChecked(panel, 1044) == BST_CHECKED);
        break;
    case 1047:
        if (code == EN_CHANGE) {
            // The hours field is kept decimal and within 0–239 on every edit, matching its up-down
            // range.
            PanelUi::DecimalCheck(panel, 1047);
            PanelUi::NumberClamp(panel, 1047, 0, 239);
        }
        break;
    case 1051:
        checkBlockMode(panel);
        break;
    case 1056:
        enable(panel, {1057, 1055}, IsDlgButtonChecked(panel, 1056) == BST_CHECKED);
        break;
    case 1075:
        if (code == EN_CHANGE) {
            // The count is clamped to 2–10 before being stored, so blockCount follows the field as
            // it is typed.
            PanelUi::IntegerClamp(panel, 1075, 2, 10);
            readBlockCount(panel);
        }
        break;
    default:
        break;
    }
}

void freeToolTips()
{
    // Clearing destroys the owned tool-tip objects; calling it again on an empty list does
    // nothing, so WM_CLOSE and WM_DESTROY can both call it.
    GetPanelState().toolTips.clear();
}

// Numeric comparison part by part ("1.10.0" is above "1.3.7"); missing parts
// count 0, characters other than digits are skipped.
int compareVersions(const std::u16string &a, const std::u16string &b)
{
    // A part reads up to the next '.', skipping non-digits, so "3a" counts as 3. The value is
    // capped at 2^30 so long digit runs can't overflow. Afterwards the index moves past the dot.
    auto part = [](const std::u16string &s, size_t &i) {
        unsigned long v = 0;
        for (; i < s.size() && s[i] != u'.'; ++i) {
            if (s[i] >= u'0' && s[i] <= u'9')
                v = std::min<unsigned long>(v * 10 + (s[i] - u'0'), 1UL << 30);
        }
        if (i < s.size())
            ++i;
        return v;
    };
    size_t i = 0, j = 0;
    // The loop runs while either text has parts left, and a used-up text yields 0, so "1.3" equals
    // "1.3.0". For "1.10.0" against "1.3.7", 1 equals 1, then 10 > 3, giving 1.
    while (i < a.size() || j < b.size()) {
        const unsigned long x = part(a, i), y = part(b, j);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

} // namespace

INT_PTR CALLBACK InvalidNamesDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Exported wrapper so other files can use this dialog procedure.
    return invalidNamesProc(hwnd, message, wParam, lParam);
}

int CompareVersionTexts(const std::u16string &a, const std::u16string &b)
{
    // Exported wrapper around compareVersions.
    return compareVersions(a, b);
}

namespace {

// The 2012 setter: distributed rendering (64) is checked as block rendering
// is, and the economy fallback is 0.
void applyRenderModeOlder(HWND panel, int mode)
{
    PanelState &state = GetPanelState();
    // Ratio controls 1055 and 1057 are shown for any mode that is accepted outright, and hidden
    // for the two checked ones.
    show(panel, {1055, 1057}, true);
    if (mode != RenderBlock && mode != RenderDistributed) {
        state.renderMode = mode;
        return;
    }
    show(panel, {1055, 1057}, false);
    // A region text of "true" refuses block and distributed modes: message 76, radio back to 1030
    // and the older economy mode.
    if (state.regionText == "true") {
        box(panel, 76, 49);
        CheckRadioButton(panel, 1030, 1033, 1030);
        state.renderMode = RenderEconomyOlder;
    } else if ((state.coronaMode == 1 || state.coronaMode == 2) && state.coronaNoiseLimit == 0
               && state.coronaPassLimit == 0 && state.coronaSeconds == 0) {
        box(panel, 91, 68);
        CheckRadioButton(panel, 1030, 1033, 1030);
        state.renderMode = RenderEconomyOlder;
        show(panel, {1055, 1057}, true);
    } else {
        state.renderMode = mode;
        // Accepted: message 87 for any non-zero coronaMode; otherwise, distributed alone gets
        // message 86.
        if (state.coronaMode != 0)
            box(panel, 87, 68);
        else if (mode == RenderDistributed)
            box(panel, 86, 68);
    }
}

} // namespace

void ApplyRenderMode(HWND panel, int mode)
{
    if (ActiveProfile().olderPanel)
        return applyRenderModeOlder(panel, mode);
    PanelState &state = GetPanelState();
    // The ratio controls are shown only when coronaMode is 0, and hidden again below for block
    // mode.
    if (state.coronaMode == 0)
        show(panel, {1055, 1057}, true);
    // Only block mode is checked here; economy and both distributed modes are taken as they are.
    if (mode == RenderEconomy || mode == RenderDistributed || mode == RenderFastDistributed) {
        state.renderMode = mode;
        return;
    }
    show(panel, {1055, 1057}, false);
    // The refusals match the older setter but fall back to RenderEconomy; the controls stay hidden
    // after the limits refusal.
    if (state.regionText == "true") {
        box(panel, 76, 49);
        CheckRadioButton(panel, 1030, 1033, 1030);
        state.renderMode = RenderEconomy;
    } else if ((state.coronaMode == 1 || state.coronaMode == 2) && state.coronaNoiseLimit == 0
               && state.coronaPassLimit == 0 && state.coronaSeconds == 0) {
        box(panel, 91, 68);
        CheckRadioButton(panel, 1030, 1033, 1030);
        state.renderMode = RenderEconomy;
    } else {
        state.renderMode = mode;
        if (state.coronaMode != 0)
            box(panel, 87, 68);
    }
}

void AddTiffWarning()
{
    PanelState &state = GetPanelState();
    const std::u16string warning = ResText(96);
    auto &w = state.warnings;
    // Does nothing if the warning is already listed, so repeated calls add it only once.
    if (std::find(w.begin(), w.end(), warning) != w.end())
        return;
    const std::u16string header = ResText(78);
    // Header 78 is added before the first warning only if absent. A fresh list becomes header,
    // then warning.
    if (std::find(w.begin(), w.end(), header) == w.end())
        w.push_back(header);
    w.push_back(warning);
}

int InitMainPanel(HWND panel, const std::u16string &caption, const std::u16string &flag, bool firstTime)
{
    PanelState &state = GetPanelState();
    PanelUi &ui = GetPanelUi();
    const WORD language = BoxLanguage(flag);
    // Each refusal shows its text under the given caption, ends the panel with the result and
    // returns it.
    auto refuse = [&](int textId, int result) {
        MessageBoxExW(panel, ResText(textId).c_str(), caption.c_str(), MB_OK, language);
        EndDialog(panel, result);
        return result;
    };
    if (firstTime)
        state.cameras.clear();
    ClientConfig config;
    LoadClientConfig(state, config);

    // An empty lower version is refused with 81, a higher one with 58; both end with -1.
    if (config.lowerVersion.empty())
        return refuse(81, -1);
    if (compareVersions(config.lowerVersion, kPluginVersion) > 0)
        return refuse(58, -1);

    Interface *core = GetCOREInterface();
    const std::u16string fileName = core ? core->GetCurFileName() : std::u16string();
    const size_t dot = fileName.rfind(u'.');
    const std::u16string base = dot == std::u16string::npos ? fileName : fileName.substr(0, dot);
    // Extension aside, the name may not end in a space or dot, nor contain a backtick, and the
    // full name must match the scene-name pattern. For example, "scene .max" is refused. An empty
    // name, for an unsaved scene, passes.
    if ((!base.empty() && (base.back() == u' ' || base.back() == u'.')) || base.find(u'`') != std::u16string::npos
        || (!fileName.empty() && !MatchesSceneNamePattern(fileName)))
        return refuse(79, -1);

    std::u16string text;
    FPValue value;
    // A failed analysis ends the panel with 0 without a message here.
    if (!RunSceneAnalysis(panel, &value, config.parserScript, text)) {
        EndDialog(panel, 0);
        return 0;
    }
    state.analysisText = text;
    switch (ParseAnalysisResult(state)) {
    case AnalysisNoCamera:
        // A scene with no camera may still go on if the user answers Yes.
        if (MessageBoxExW(panel, ResText(59).c_str(), caption.c_str(), MB_YESNO, language) == IDNO) {
            EndDialog(panel, -1);
            return -1;
        }
        break;
    case AnalysisCameraNameEnd:
        MessageBoxExW(panel, ResText(82).c_str(), caption.c_str(), MB_OK, language);
        EndDialog(panel, -1);
        return -1;
    case AnalysisDuplicateCameras: {
        // The duplicate names are set between texts 89 and 90.
        const std::u16string message = ResText(89) + state.duplicateNames + ResText(90);
        MessageBoxExW(panel, message.c_str(), caption.c_str(), MB_OK, language);
        EndDialog(panel, -1);
        return -1;
    }
    default:
        break;
    }

    // Every opening and reload starts in economy mode; remembered radios may change it below.
    CheckRadioButton(panel, 1030, 1033, 1030);
    state.renderMode = radioMode(1030);
    const std::u16string sceneName = ParseSceneName(state);
    ui.SetJobName(GetDlgItem(panel, 1036), WideToUtf8(sceneName));
    rebuildDisplayList(panel);

    ListView_SetExtendedListViewStyle(GetDlgItem(panel, 1006), LVS_EX_GRIDLINES | LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    PanelUi::WriteFormatted(panel, 1039, "%.1f", state.gamma);
    // The display scale is needed by layoutForRenderer just below.
    state.displayScale = PanelUi::DisplayScale();
    // Dependent controls start disabled; restoreRememberedChoices re-enables them when their check
    // box was remembered as on.
    enable(panel, {1066, 1040, 1067, 1068, 1037, 1055, 1057}, false);
    if (state.cameras.size() < 2)
        enable(panel, {1013}, false);
    layoutForRenderer(panel);
    // On the first opening, columns, rows and the four ratio choices are created, with 100%
    // selected. A reload only rebuilds rows, so the combo is not filled twice.
    if (firstTime) {
        ui.CreateColumns(panel);
        ui.CreateRows(panel, state.cameras);
        for (const char16_t *ratio : {u"100%", u"50%", u"33%", u"25%"})
            SendDlgItemMessageW(panel, 1057, CB_ADDSTRING, 0, LPARAM(ratio));
        SendDlgItemMessageW(panel, 1057, CB_SETCURSEL, 0, 0);
    } else {
        ui.RebuildRows(panel, state.cameras);
    }
    CheckDlgButton(panel, 1002, BST_CHECKED);
    // Runs after all defaults, so remembered values override them.
    restoreRememberedChoices(panel);

    if (ui.ValidateCameras(panel, state.cameras, true) == CameraNamesInvalid) {
        // The invalid-names dialog is modal. The panel is not ended here: -2 tells the caller to
        // do it.
        DialogBoxParamW(g_hInstance, MAKEINTRESOURCEW(111), panel, InvalidNamesDlgProc, 0);
        return -2;
    }
    return 1;
}

INT_PTR CALLBACK MainPanelDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    PanelState &state = GetPanelState();
    switch (message) {
    case WM_INITDIALOG: {
        WSADATA data;
        // Version 0x0202 is requested.
        if (WSAStartup(0x0202, &data) != 0) {
            // Without WinSock nothing could be submitted: say so and close.
            state.log.Write("Load WinSock Failed!", "ERROR");
            box(hwnd, 52, 49);
            EndDialog(hwnd, -1);
            return TRUE;
        }
        // Up-down ranges and starting texts are set before InitMainPanel, whose layout and
        // remembered choices write over some of them.
        SendDlgItemMessageW(hwnd, 1049, UDM_SETRANGE32, 0, 707072);
        SetDlgItemTextW(hwnd, 1040, u"1000.0");
        SendDlgItemMessageW(hwnd, 1046, UDM_SETRANGE32, 1, 1000);
        SendDlgItemMessageW(hwnd, 1046, UDM_SETPOS32, 0, 16);
        SendDlgItemMessageW(hwnd, 1048, UDM_SETRANGE32, 0, 5);
        SendDlgItemMessageW(hwnd, 1076, UDM_SETRANGE32, 2, 10);
        SetDlgItemTextW(hwnd, 1075, u"10");
        SendDlgItemMessageW(hwnd, 1154, UDM_SETRANGE32, 0, 2147483647);
        SendDlgItemMessageW(hwnd, 1147, UDM_SETRANGE32, 0, 239);
        SetDlgItemTextW(hwnd, 1047, u"0.0");
        SendDlgItemMessageW(hwnd, 1148, UDM_SETRANGE32, 0, 100);
        SetDlgItemTextW(hwnd, 1045, u"0");
        // The renderer limits start at zero before InitMainPanel, whose checks and restores test
        // for zero.
        state.coronaHours = 0;
        state.coronaPassLimit = 0;
        state.coronaSeconds = 0;
        state.coronaNoiseLimit = 0;
        state.coronaUsed = false;
        const int result = InitMainPanel(hwnd, ResText(49), ResText(57), true);
        if (result == -2) {
            EndDialog(hwnd, -2);
        } else if (result == 1) {
            // Even after a successful opening, 1013 and the block-count controls start disabled;
            // table selection and the older radios enable them.
            enable(hwnd, {1013, 1075, 1076}, false);
            auto tips = std::make_unique<ToolTipExtender>();
            tips->SetToolTip(GetDlgItem(hwnd, 1001), ResText(93));
            tips->SetToolTip(GetDlgItem(hwnd, 1002), ResText(97));
            // Kept in the state so the tool tips live until freeToolTips.
            state.toolTips.push_back(std::move(tips));
        }
        return TRUE;
    }
    case WM_COMMAND:
        onCommand(hwnd, LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_NOTIFY: {
        const auto *hdr = reinterpret_cast<const NMHDR *>(lParam);
        // Camera-table notifications are routed by control id; any other control counts only for
        // up-down position changes.
        if (hdr->idFrom == 1006)
            onCameraTable(hwnd, reinterpret_cast<const NMITEMACTIVATE *>(lParam));
        else if (hdr->code == UDN_DELTAPOS)
            onUpDown(hwnd, reinterpret_cast<const NMUPDOWN *>(lParam));
        return TRUE;
    }
    case kCamerasChanged:
        GetPanelUi().RebuildRows(hwnd, state.cameras);
        // Every TIFF or TIF camera calls AddTiffWarning, which adds its lines once however many
        // cameras match.
        for (const auto &c : state.cameras) {
            if (c.second.format == u"TIFF" || c.second.format == u"TIF") {
                AddTiffWarning();
                rebuildDisplayList(hwnd);
            }
        }
        return TRUE;
    case WM_CLOSE:
        // While a submission runs, closing only asks for cancel and close, and the panel stays
        // open.
        if (state.submitStatus == ThreadRunning) {
            cancelSubmission(true); // held until the worker ends
            return TRUE;
        }
        freeToolTips();
        EndDialog(hwnd, 0);
        return TRUE;
    case kRunOnUiThread:
        (*reinterpret_cast<const std::function<void()> *>(lParam))();
        return 1;
    case WM_DESTROY:
        // However the panel ended (Esc, a refusal, a submission that closed
        // it), its tool tips go with it.
        freeToolTips();
        // Balances the WSAStartup made in WM_INITDIALOG.
        WSACleanup();
        return TRUE;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        // Mouse messages are marked handled so the dialog manager does nothing more with them.
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK WaitBoxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM)
{
    PanelState &state = GetPanelState();
    switch (message) {
    case WM_COMMAND:
        // Only Esc is handled; other commands go to default processing.
        if (LOWORD(wParam) != IDCANCEL)
            return FALSE;
        // Esc: the user gives up waiting; the submission is cancelled.
        if (state.submitStatus == ThreadRunning)
            cancelSubmission(false);
        // Cancelling never closes the main panel from here (false); the wait box itself always
        // ends.
        EndDialog(hwnd, 0);
        return TRUE;
    case WM_INITDIALOG:
        // A 30 ms timer is the only link to the submission shown here: each tick applies
        // waitBoxHide and ends the box once waitBoxClose is set.
        SetTimer(hwnd, 1, 30, nullptr);
        // Removing Close from the system menu leaves Esc and WM_CLOSE as the user's ways out, both
        // of which cancel.
        DeleteMenu(GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND);
        return TRUE;
    case WM_TIMER:
        ShowWindow(hwnd, state.waitBoxHide ? SW_HIDE : SW_SHOW);
        if (state.waitBoxClose)
            EndDialog(hwnd, 0);
        return TRUE;
    case WM_CLOSE:
        if (state.submitStatus == ThreadRunning)
            cancelSubmission(false);
        EndDialog(hwnd, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

void OpenMainPanel(KEPRenderingConfigMgr *mgr)
{
    Interface *core = GetCOREInterface();
    // Modal: this call returns only when the panel ends. The host window owns it when the core
    // interface exists.
    DialogBoxParamW(g_hInstance, MAKEINTRESOURCEW(102), core ? core->GetMAXHWnd() : nullptr, MainPanelDlgProc,
                    LPARAM(mgr));
}
