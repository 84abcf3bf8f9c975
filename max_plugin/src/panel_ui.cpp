/*
 * Drives the panel's camera table and the camera settings dialog, plus helpers that read, clamp
 * and rewrite edit-control text. Camera data lives in the shared PanelState's cameras map, keyed
 * by name. Table rows are built from that map in key order, and their check boxes are copied back
 * into each record's chosen flag. The settings dialog shows the first selected camera's values and
 * writes back to every selected camera only the fields left enabled. PanelUi's updating flag keeps
 * width, height and aspect edits from feeding back into one another. Lock icons come in pairs per
 * setting: clicking one swaps it for its partner and either enables the field or restores it.
 */
#include "panel_ui.h"

#include "profiles.h"
#include "text_helpers.h"

#include "maxsdk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Control id of the camera list view, which every table method looks up in the panel.
const int kCameraTable = 1006;
// The nine characters Windows refuses in file names; they are stripped from the image name as it
// is typed.
const char16_t kNineInvalid[] = u"\\/:*?\"<>|";

// Widens byte by byte, so it suits only ASCII text such as formatted numbers.
std::u16string fromAscii(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

// Reads at most 259 code units of a control's text, cutting off anything longer; a missing control
// gives an empty string.
std::u16string controlText(HWND dialog, int id)
{
    WCHAR text[260];
    const UINT n = GetDlgItemTextW(dialog, id, text, 260);
    return std::u16string(text, n);
}

// Writes a text only when it differs, so that no change notification loops.
void setTextIfChanged(HWND dialog, int id, const std::u16string &text)
{
    if (controlText(dialog, id) != text)
        SetDlgItemTextW(dialog, id, text.c_str());
}

// Puts the caret after the last character, so typing continues at the end after a programmatic
// rewrite.
void caretToEnd(HWND dialog, int id)
{
    const LRESULT length = GetWindowTextLengthW(GetDlgItem(dialog, id));
    SendDlgItemMessageW(dialog, id, EM_SETSEL, WPARAM(length), length);
}

// Parses with atoi: text that is not a number reads as 0, and "12px" reads as 12.
int readInt(HWND dialog, int id)
{
    return std::atoi(WideToUtf8(controlText(dialog, id)).c_str());
}

// Shows a modal OK box whose text and caption are resource strings, in the language BoxLanguage
// returns.
void showBox(HWND owner, int textId, int captionId)
{
    MessageBoxExW(owner, ResText(textId).c_str(), ResText(captionId).c_str(), MB_OK, BoxLanguage());
}

// A camera name is refused when it is empty, starts or ends with a blank or a dot, holds a
// backquote, or holds a character HasInvalidPathChar rejects; "cam." and " cam" both fail.
bool invalidCameraName(const std::u16string &name)
{
    if (name.empty())
        return true;
    const char16_t first = name.front(), last = name.back();
    if (first == u' ' || first == u'.' || last == u' ' || last == u'.')
        return true;
    return name.find(u'`') != std::u16string::npos || HasInvalidPathChar(name);
}

// Column 0 gets the name through the insert, and the returned row index receives the sub-items.
// Width, height and start frame go in as decimal text, the panorama flag as one of two resource
// strings, then format and image name.
void insertRow(HWND lv, int index, const std::u16string &name, const CameraRecord &camera)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = const_cast<LPWSTR>(name.c_str());
    const int row = int(SendMessageW(lv, LVM_INSERTITEMW, 0, LPARAM(&item)));
    ListView_SetItemTextW(lv, row, 1, fromAscii(std::to_string(camera.width)).c_str());
    ListView_SetItemTextW(lv, row, 2, fromAscii(std::to_string(camera.height)).c_str());
    ListView_SetItemTextW(lv, row, 3, fromAscii(std::to_string(camera.startFrame)).c_str());
    ListView_SetItemTextW(lv, row, 5, camera.format.c_str());
    ListView_SetItemTextW(lv, row, 6, camera.imageName.c_str());
    ListView_SetItemTextW(lv, row, 4, ResText(camera.panorama ? 84 : 85).c_str());
}

// The row's name is the key into the cameras map; it is read into a 260-unit buffer.
std::u16string rowName(HWND lv, int row)
{
    WCHAR text[260];
    ListView_GetItemTextW(lv, row, 0, text, 260);
    return text;
}

} // namespace

// Built once by GetPanelUi, with a logger of its own, separate from the panel state's.
PanelUi::PanelUi() : log("qor_ui", 5, 2, 0)
{
}

// Function-local static: the first call creates the object, and later calls return the same one.
PanelUi &GetPanelUi()
{
    static PanelUi ui;
    return ui;
}

// Copies each row's check box into the matching record's chosen flag and collects invalid names
// into invalidNames. It then returns the first failing rule in a fixed order: bad names, then a
// negative start frame, then, unless namesOnly, no checked row. A table with one bad name and no
// checks returns CameraNamesInvalid, not NoCameraChosen.
int PanelUi::ValidateCameras(HWND panel, std::map<std::u16string, CameraRecord> &cameras, bool namesOnly)
{
    // Cleared first, so the list holds only this pass's names.
    invalidNames.clear();
    HWND lv = GetDlgItem(panel, kCameraTable);
    // Rows beyond the map's size are not read; a missing table gives zero rows, so at most the
    // no-check rule can fail.
    const int n = std::min(int(cameras.size()), lv ? ListView_GetItemCount(lv) : 0);
    // The pass covers every row: each chosen flag and each name is checked.
    bool negativeFrame = false;
    bool anyChecked = false;
    for (int i = 0; i < n; ++i) {
        const bool checked = ListView_GetCheckState(lv, i) != FALSE;
        const std::u16string name = rowName(lv, i);
        const auto it = cameras.find(name);
        // A row whose name is not in the map still counts for the name and check tests, but sets
        // no flag and takes no frame test.
        if (it != cameras.end()) {
            it->second.chosen = checked;
            if (it->second.startFrame < 0)
                negativeFrame = true;
        }
        anyChecked = anyChecked || checked;
        if (invalidCameraName(name))
            invalidNames.push_back(name);
    }
    if (!invalidNames.empty()) {
        log.Write("The camera names to render contain invalid characters or empty!", "ERROR");
        return CameraNamesInvalid;
    }
    if (negativeFrame) {
        log.Write("The parameter frame to render is less than 0!", "ERROR");
        return CameraFrameNegative;
    }
    if (!namesOnly && !anyChecked) {
        log.Write("No camera checked!", "ERROR");
        return NoCameraChosen;
    }
    log.Write("The information of cameras to be submit is valid.", "INFO");
    return CamerasValid;
}

// Inserts seven columns; their order must match the sub-item indexes insertRow writes.
void PanelUi::CreateColumns(HWND panel)
{
    HWND lv = GetDlgItem(panel, kCameraTable);
    if (!lv) {
        log.Write("No handle result in creating camera table head failed.", "ERROR");
        return;
    }
    // Each pair is a resource string id for the title and a column width in pixels.
    static const int columns[][2] = {{32, 200}, {34, 70}, {33, 70}, {35, 60}, {83, 60}, {36, 60}, {66, 200}};
    for (int i = 0; i < 7; ++i) {
        const std::u16string title = ResText(columns[i][0]);
        LVCOLUMNW c{};
        c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        c.fmt = LVCFMT_CENTER;
        c.cx = columns[i][1];
        c.pszText = const_cast<LPWSTR>(title.c_str());
        c.iSubItem = i;
        SendMessageW(lv, LVM_INSERTCOLUMNW, WPARAM(i), LPARAM(&c));
    }
}

// Fills the table once from the map in key order without setting check boxes; RebuildRows is the
// variant that restores them.
void PanelUi::CreateRows(HWND panel, const std::map<std::u16string, CameraRecord> &cameras)
{
    HWND lv = GetDlgItem(panel, kCameraTable);
    if (!lv || cameras.empty()) {
        log.Write("No cameras or Create camera table failed!", "WARN");
        return;
    }
    int index = 0;
    for (const auto &c : cameras)
        insertRow(lv, index++, c.first, c.second);
    log.Write("Create camera table successfully.", "INFO");
}

// Clears and refills the table so that rows and check boxes again mirror the map, including each
// record's chosen flag.
void PanelUi::RebuildRows(HWND panel, const std::map<std::u16string, CameraRecord> &cameras)
{
    HWND lv = GetDlgItem(panel, kCameraTable);
    if (!lv)
        return;
    ListView_DeleteAllItems(lv);
    int index = 0;
    for (const auto &c : cameras) {
        insertRow(lv, index, c.first, c.second);
        ListView_SetCheckState(lv, index, c.second.chosen);
        ++index;
    }
    log.Write("Update camera table successfully.", "INFO");
}

// Sets each listed camera's flag to the opposite of its row's check box, then rebuilds so the
// boxes show the new flags; records without a row keep their flag.
void PanelUi::InvertChosen(HWND panel, std::map<std::u16string, CameraRecord> &cameras)
{
    HWND lv = GetDlgItem(panel, kCameraTable);
    const int n = lv ? ListView_GetItemCount(lv) : 0;
    for (int i = 0; i < n; ++i) {
        const auto it = cameras.find(rowName(lv, i));
        if (it != cameras.end())
            it->second.chosen = !ListView_GetCheckState(lv, i);
    }
    RebuildRows(panel, cameras);
}

// Marks every record in the map, with or without a row, then rebuilds the table.
void PanelUi::ChooseAll(HWND panel, std::map<std::u16string, CameraRecord> &cameras)
{
    for (auto &c : cameras)
        c.second.chosen = true;
    RebuildRows(panel, cameras);
}

// Performs the same read as InvertChosen but neither inverts nor rebuilds: the map only catches up
// with what the user ticked.
void PanelUi::CopyRowChecks(HWND panel, std::map<std::u16string, CameraRecord> &cameras)
{
    HWND lv = GetDlgItem(panel, kCameraTable);
    const int n = lv ? ListView_GetItemCount(lv) : 0;
    for (int i = 0; i < n; ++i) {
        const auto it = cameras.find(rowName(lv, i));
        if (it != cameras.end())
            it->second.chosen = ListView_GetCheckState(lv, i) != FALSE;
    }
}

// Returns the edit's text with ".max" appended, as UTF-8; an empty edit gives an empty name rather
// than ".max".
std::string PanelUi::GetJobName(HWND jobNameEdit)
{
    WCHAR text[260];
    const int n = GetWindowTextW(jobNameEdit, text, 260);
    const std::u16string name = n > 0 ? std::u16string(text, size_t(n)) + u".max" : std::u16string();
    log.Write("Get scene name text down, it is : " + WideToCp936(name) + ".", "INFO");
    return WideToUtf8(name);
}

// Shows the scene file name without its last four code units, so "house.max" appears as "house"; a
// name of four or fewer units leaves the edit empty.
bool PanelUi::SetJobName(HWND jobNameEdit, const std::string &sceneFileName)
{
    if (sceneFileName.empty()) {
        log.Write("The scene name is empty!", "WARN");
        return false;
    }
    std::u16string name = Utf8ToWide(sceneFileName);
    name.erase(name.size() - std::min<size_t>(4, name.size()));
    SetWindowTextW(jobNameEdit, name.c_str());
    log.Write("Set scene name successfully.", "INFO");
    return true;
}

// Replaces the list box's lines and sets its horizontal extent to the widest line, measured
// through the box's device context, so the user can scroll to the end of long lines.
void PanelUi::ShowDisplayList(HWND panel, const std::vector<std::u16string> &lines)
{
    HWND lb = GetDlgItem(panel, 1019);
    SendMessageW(lb, LB_RESETCONTENT, 0, 0);
    if (lines.empty()) {
        log.Write("There is no warnning in this scene.", "INFO");
        return;
    }
    HDC dc = GetDC(lb);
    LONG widest = 0;
    for (const std::u16string &line : lines) {
        SendMessageW(lb, LB_ADDSTRING, 0, LPARAM(line.c_str()));
        SIZE size{};
        GetTextExtentPoint32W(dc, line.c_str(), int(line.size()), &size);
        widest = std::max(widest, size.cx);
    }
    ReleaseDC(lb, dc);
    SendMessageW(lb, LB_SETHORIZONTALEXTENT, WPARAM(widest), 0);
    log.Write("Get warnning infomation of current scene successfully.", "INFO");
}

// Uses atof, so non-numeric text reads as 0.0.
double PanelUi::ReadNumber(HWND dialog, int id)
{
    return std::atof(WideToUtf8(controlText(dialog, id)).c_str());
}

// Goes through setTextIfChanged, so writing a field's current value raises no change notification.
void PanelUi::WriteInt(HWND dialog, int id, int value)
{
    setTextIfChanged(dialog, id, fromAscii(std::to_string(value)));
}

// Formats into a 64-byte buffer; snprintf cuts off a longer result.
void PanelUi::WriteFormatted(HWND dialog, int id, const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    setTextIfChanged(dialog, id, fromAscii(text));
}

void PanelUi::ShowControl(HWND dialog, int id, bool show)
{
    ShowWindow(GetDlgItem(dialog, id), show ? SW_SHOW : SW_HIDE);
}

// Moves the control without resizing it, and also puts it at the bottom of the z-order.
void PanelUi::MoveControl(HWND dialog, int id, int x, int y)
{
    SetWindowPos(GetDlgItem(dialog, id), HWND_BOTTOM, x, y, 0, 0, SWP_NOSIZE);
}

// Keeps a field a plain decimal with at most three digits after the dot. Any character other than
// a digit or dot, or a second dot, resets the field to "0.00", so "1.5.2" and "-3" both reset.
// Otherwise extra digits are cut: "1.23456" becomes "1.234". Empty text stays as it is.
void PanelUi::DecimalCheck(HWND dialog, int id)
{
    const std::u16string text = controlText(dialog, id);
    int dots = 0;
    for (char16_t c : text) {
        if (c == u'.')
            ++dots;
        else if (c < u'0' || c > u'9')
            dots = 2;
    }
    if (dots > 1) {
        setTextIfChanged(dialog, id, u"0.00");
        return;
    }
    const size_t dot = text.find(u'.');
    if (dot != std::u16string::npos && text.size() > dot + 4)
        setTextIfChanged(dialog, id, text.substr(0, dot + 4));
}

// Clamps an integer field while it is typed. Empty text is left alone, "0-" becomes "-" so a minus
// typed after a lone zero starts a negative number, and a lone "-" is kept when negatives are
// allowed. Otherwise the text goes through atoi and clamping: with range 1 to 100, "250" becomes
// "100" and "abc" becomes "1".
void PanelUi::IntegerClamp(HWND dialog, int id, int minimum, int maximum)
{
    const std::u16string text = controlText(dialog, id);
    if (text.empty())
        return;
    if (text == u"0-") {
        setTextIfChanged(dialog, id, u"-");
        return;
    }
    if (text == u"-" && minimum < 0)
        return;
    const int value = std::max(minimum, std::min(maximum, std::atoi(WideToUtf8(text).c_str())));
    setTextIfChanged(dialog, id, fromAscii(std::to_string(value)));
    caretToEnd(dialog, id);
}

// Replaces an out-of-range value with the bound at two decimals. A leading zero followed by a
// digit is rewritten at three decimals, so "05" becomes "5.000"; other values in range stay as
// typed.
void PanelUi::NumberClamp(HWND dialog, int id, double minimum, double maximum)
{
    const std::u16string text = controlText(dialog, id);
    const double value = std::atof(WideToUtf8(text).c_str());
    if (value > maximum)
        WriteFormatted(dialog, id, "%.2f", maximum);
    else if (value < minimum)
        WriteFormatted(dialog, id, "%.2f", minimum);
    else if (text.size() >= 2 && text[0] == u'0' && text[1] >= u'0' && text[1] <= u'9')
        WriteFormatted(dialog, id, "%.3f", value);
}

// Maps the screen's horizontal logical DPI to a scale over 96: 120 gives 1.25 and 192 gives 2.0,
// while 96 or any unlisted value gives 1.0.
double PanelUi::DisplayScale()
{
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    switch (dpi) {
    case 120: return 1.25;
    case 144: return 1.5;
    case 168: return 1.75;
    case 192: return 2.0;
    default: return 1.0;
    }
}

// Runs the camera settings dialog modally; the result is 1 after a confirmed OK and 0 after the
// dialog is closed.
INT_PTR PanelUi::OpenCameraSettings(KEPRenderingConfigMgr *mgr, HWND owner)
{
    return DialogBoxParamW(g_hInstance, MAKEINTRESOURCEW(103), owner, CameraSettingsDlgProc, LPARAM(mgr));
}

// --- Camera settings dialog (103) ---------------------------------------------------

namespace {

// String resource ids of the format choices, inserted into the format combo in this order; the
// first entry is chosen for an empty format.
const int kFormatStrings[] = {9, 8, 10, 29, 20, 21, 22, 23, 24, 25, 26, 27, 28, 104};
// Icons shown while a setting is locked; onLockIcon pairs each with one of the unlocked icons.
const int kLockedIcons[] = {1072, 1073, 1074, 1075};
const int kUnlockedIcons[] = {1076, 1077, 1078, 1079};

// Gives the first selected camera's values for the dialog to show and restore; with no selection
// or an unknown name it returns a default record.
CameraRecord firstCamera()
{
    PanelUi &ui = GetPanelUi();
    PanelState &state = GetPanelState();
    if (ui.selectedCameras.empty())
        return CameraRecord();
    const auto it = state.cameras.find(ui.selectedCameras.front());
    return it == state.cameras.end() ? CameraRecord() : it->second;
}

// Upper-cases ASCII letters only; other characters pass unchanged.
std::u16string upper(std::u16string s)
{
    for (char16_t &c : s) {
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - 32);
    }
    return s;
}

// Selects the camera's format: exact match ignoring case, "TIFF" as "TIF",
// "JPEG" as "JPG"; any other format is added as an entry of its own.
void selectFormat(HWND dlg, const std::u16string &format)
{
    HWND combo = GetDlgItem(dlg, 1018);
    std::u16string wanted = upper(format);
    if (wanted == u"TIFF")
        wanted = u"TIF";
    else if (wanted == u"JPEG")
        wanted = u"JPG";
    // Each entry is read into 64 units and upper-cased the same way before comparing, so case
    // never blocks a match.
    const int count = int(SendMessageW(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        WCHAR text[64];
        SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), LPARAM(text));
        if (upper(text) == wanted) {
            SendMessageW(combo, CB_SETCURSEL, WPARAM(i), 0);
            return;
        }
    }
    // An empty format matches no entry, so the first entry is selected instead of adding a blank
    // one.
    if (format.empty()) {
        SendMessageW(combo, CB_SETCURSEL, 0, 0);
        return;
    }
    // Selects the index the combo reports for the added entry, wherever it placed it.
    const LRESULT added = SendMessageW(combo, CB_ADDSTRING, 0, LPARAM(format.c_str()));
    SendMessageW(combo, CB_SETCURSEL, WPARAM(added), 0);
}

// Every caller releases the returned spinner with ReleaseISpinner.
ISpinnerControl *aspectSpinner(HWND dlg)
{
    return GetISpinner(GetDlgItem(dlg, 1041));
}

void fillSizeFields(HWND dlg, const CameraRecord &c)
{
    PanelUi::WriteInt(dlg, 1015, c.width);
    PanelUi::WriteInt(dlg, 1016, c.height);
}

// The aspect spinner is set up only for a non-zero height, which avoids a division by zero. It
// starts checked and disabled, the state in which width and height edits derive one another. When
// multiCamera is 1, settings start disabled behind lock icons; otherwise every field is editable
// and the lock icons are hidden.
void initCameraDialog(HWND dlg)
{
    PanelState &state = GetPanelState();
    // Each icon id keeps a fixed locked flag, so its picture changes only by showing its partner
    // icon instead.
    for (int id : kLockedIcons)
        state.lockMap[id] = {id, true};
    for (int id : kUnlockedIcons)
        state.lockMap[id] = {id, false};

    const CameraRecord c = firstCamera();
    GetPanelUi().updating = true; // the fields are filled, not typed
    fillSizeFields(dlg, c);
    PanelUi::WriteInt(dlg, 1017, c.startFrame);
    SetDlgItemTextW(dlg, 1020, c.imageName.c_str());
    GetPanelUi().updating = false;
    if (c.height != 0) {
        ISpinnerControl *spinner = aspectSpinner(dlg);
        spinner->LinkToEdit(GetDlgItem(dlg, 1040), EDITTYPE_FLOAT);
        // The aspect stays between 0.001 and 2048 and steps by 0.001.
        spinner->SetLimits(0.001f, 2048.0f, FALSE);
        spinner->SetScale(0.001f);
        spinner->SetValue(float(c.width) / float(c.height), FALSE);
        CheckDlgButton(dlg, 1042, BST_CHECKED);
        spinner->Disable();
        ReleaseISpinner(spinner);
    }
    for (int id : kFormatStrings)
        SendDlgItemMessageW(dlg, 1018, CB_INSERTSTRING, WPARAM(-1), LPARAM(ResText(id).c_str()));
    selectFormat(dlg, c.format);
    SendDlgItemMessageW(dlg, 1019, CB_INSERTSTRING, WPARAM(-1), LPARAM(ResText(85).c_str()));
    SendDlgItemMessageW(dlg, 1019, CB_INSERTSTRING, WPARAM(-1), LPARAM(ResText(84).c_str()));
    SendDlgItemMessageW(dlg, 1019, CB_SETCURSEL, c.panorama ? 1 : 0, 0);

    // A resource string equal to "1" selects the alternative position of the OK button.
    const bool flag = ResText(57) == u"1";
    if (state.multiCamera == 1) {
        // The 2012 dialog starts with every setting unlocked, the others locked.
        const bool unlocked = ActiveProfile().olderPanel;
        // With the older panel, only the image name, controls 1069 and 1080 and the aspect check
        // box start disabled. Otherwise width, height, panorama, start frame and format are
        // disabled too, and their lock icons can enable them.
        const std::vector<int> disabled = unlocked ? std::vector<int>{1020, 1069, 1042}
                                                   : std::vector<int>{1015, 1016, 1019, 1017, 1018, 1020, 1069, 1080, 1042};
        for (int id : disabled)
            EnableWindow(GetDlgItem(dlg, id), FALSE);
        PanelUi::ShowControl(dlg, 1070, false);
        PanelUi::ShowControl(dlg, 1020, false);
        for (int id : kLockedIcons)
            PanelUi::ShowControl(dlg, id, !unlocked);
        for (int id : kUnlockedIcons) {
            if (unlocked)
                PanelUi::ShowControl(dlg, id, true);
        }
        // Static controls report clicks only with SS_NOTIFY; without it, no click would reach
        // onLockIcon through WM_COMMAND.
        for (int id : {1072, 1073, 1074, 1075, 1076, 1077, 1078, 1079}) {
            HWND icon = GetDlgItem(dlg, id);
            SetWindowLongPtrW(icon, GWL_STYLE, GetWindowLongPtrW(icon, GWL_STYLE) | SS_NOTIFY);
        }
        if (flag)
            PanelUi::MoveControl(dlg, 1014, 56, 200);
        else
            PanelUi::MoveControl(dlg, 1014, 82, 250);
    } else {
        // A single-camera edit: the image name is editable, while the lock icons and controls 1069
        // and 1080 are hidden.
        EnableWindow(GetDlgItem(dlg, 1020), TRUE);
        PanelUi::ShowControl(dlg, 1020, true);
        EnableWindow(GetDlgItem(dlg, 1070), TRUE);
        PanelUi::ShowControl(dlg, 1070, true);
        PanelUi::ShowControl(dlg, 1069, false);
        PanelUi::ShowControl(dlg, 1080, false);
        for (int id : {1072, 1073, 1074, 1075, 1076, 1077, 1078, 1079})
            PanelUi::ShowControl(dlg, id, false);
        if (flag)
            PanelUi::MoveControl(dlg, 1014, 56, 225);
    }
}

// Runs on each change of the image name. Over 100 characters it only warns. Otherwise the nine
// forbidden characters are removed, turning "a:b?c" into "abc"; that rewrite raises another
// change, which finds nothing to remove and stops.
void checkImageName(HWND dlg)
{
    PanelUi &ui = GetPanelUi();
    const std::u16string text = controlText(dlg, 1020);
    if (text.size() > 100) {
        showBox(dlg, 71, 68);
        ui.log.Write("You are setting camera name that its length longer than 100!", "WARN");
        return;
    }
    if (text.find_first_of(kNineInvalid) == std::u16string::npos)
        return;
    ui.log.Write("You are setting camera name that contain invalid characters.", "WARN");
    showBox(dlg, 67, 68);
    const std::u16string clean = RemoveChars(text, kNineInvalid);
    ui.log.Write("Remove invalid characters successfully.", "INFO");
    setTextIfChanged(dlg, 1020, clean);
    caretToEnd(dlg, 1020);
}

// Values above 32768 become "32768", and so do negatives, since they wrap to large numbers as
// unsigned. With the spinner enabled, the aspect follows width over height. With it disabled and
// no fill in progress, the height is derived and truncated: width 1000 at aspect 1.5 gives height
// 666.
void onWidthChanged(HWND dlg)
{
    PanelUi &ui = GetPanelUi();
    const int width = readInt(dlg, 1015);
    if (unsigned(width) > 32768u) {
        setTextIfChanged(dlg, 1015, u"32768");
        return;
    }
    ISpinnerControl *spinner = aspectSpinner(dlg);
    const int height = readInt(dlg, 1016);
    if (spinner->IsEnabled() || ui.updating) {
        if (spinner->IsEnabled() && height != 0)
            spinner->SetValue(float(width) / float(height), FALSE);
    } else {
        const float aspect = spinner->GetFVal();
        if (aspect > 0) {
            // Setting updating stops onHeightChanged, raised by this write, from deriving the
            // width back.
            ui.updating = true;
            PanelUi::WriteInt(dlg, 1016, int(float(width) / aspect));
            ui.updating = false;
        }
    }
    ReleaseISpinner(spinner);
}

// Mirrors onWidthChanged. With the spinner disabled, the width is derived as height times aspect
// and truncated, so height 1080 at aspect 1.777 gives width 1919.
void onHeightChanged(HWND dlg)
{
    PanelUi &ui = GetPanelUi();
    const int height = readInt(dlg, 1016);
    if (unsigned(height) > 32768u) {
        setTextIfChanged(dlg, 1016, u"32768");
        return;
    }
    ISpinnerControl *spinner = aspectSpinner(dlg);
    // Relinks the spinner to the aspect edit on each call.
    spinner->LinkToEdit(GetDlgItem(dlg, 1040), EDITTYPE_FLOAT);
    const int width = readInt(dlg, 1015);
    if (spinner->IsEnabled()) {
        if (height != 0)
            spinner->SetValue(float(width) / float(height), FALSE);
    } else if (!ui.updating) {
        ui.updating = true;
        PanelUi::WriteInt(dlg, 1015, int(float(height) * spinner->GetFVal()));
        ui.updating = false;
    }
    ReleaseISpinner(spinner);
}

// Only a free aspect, with the spinner enabled, drives the height from the current width.
void onAspectEdited(HWND dlg)
{
    ISpinnerControl *spinner = aspectSpinner(dlg);
    const float aspect = spinner->GetFVal();
    if (spinner->IsEnabled() && aspect > 0)
        PanelUi::WriteInt(dlg, 1016, int(float(readInt(dlg, 1015)) / aspect));
    ReleaseISpinner(spinner);
}

// Surrounding blanks in the image name are trimmed with a notice, and an empty name keeps the
// dialog open with focus on the field. Only settings whose controls are enabled are written, so a
// locked setting keeps each selected camera's own value. Width and height follow the width field's
// enabled state together.
void onCameraOk(HWND dlg)
{
    PanelState &state = GetPanelState();
    PanelUi &ui = GetPanelUi();
    state.multiCamera = 0;
    std::u16string name = controlText(dlg, 1020);
    if (!name.empty() && (name.front() == u' ' || name.back() == u' ')) {
        showBox(dlg, 70, 68);
        name = TrimBlanks(name);
        setTextIfChanged(dlg, 1020, name);
        caretToEnd(dlg, 1020);
    }
    if (name.empty()) {
        showBox(dlg, 69, 68);
        SetFocus(GetDlgItem(dlg, 1020));
        return;
    }
    auto enabled = [dlg](int id) { return IsWindowEnabled(GetDlgItem(dlg, id)) != FALSE; };
    WCHAR format[64];
    GetDlgItemTextW(dlg, 1018, format, 64);
    const bool panorama = SendDlgItemMessageW(dlg, 1019, CB_GETCURSEL, 0, 0) == 1;
    for (const std::u16string &camera : ui.selectedCameras) {
        const auto it = state.cameras.find(camera);
        if (it == state.cameras.end())
            continue;
        CameraRecord &c = it->second;
        if (enabled(1015)) {
            c.width = readInt(dlg, 1015);
            c.height = readInt(dlg, 1016);
        }
        if (enabled(1018))
            c.format = format;
        if (enabled(1020))
            c.imageName = name;
        if (enabled(1017))
            c.startFrame = readInt(dlg, 1017);
        if (enabled(1019))
            c.panorama = panorama;
    }
    // Notifies the owner with WM_USER + 1 before the dialog ends with result 1.
    SendMessageW(GetParent(dlg), WM_USER + 1, 0, 0);
    EndDialog(dlg, 1);
}

// Invalidates the whole dialog so paintCameraDialog draws the newly shown icon's image.
void swapIcons(HWND dlg, int hide, int show)
{
    PanelUi::ShowControl(dlg, hide, false);
    PanelUi::ShowControl(dlg, show, true);
    InvalidateRect(dlg, nullptr, TRUE);
}

// Clicking a locked icon (1072 to 1075) shows its unlocked partner and enables the setting.
// Clicking an unlocked icon (1076 to 1079) shows its locked partner, restores the first camera's
// value and disables the setting. Pairs: 1072 and 1078 for panorama, 1073 and 1077 for start
// frame, 1074 and 1079 for format, and 1075 and 1076 for width, height and the aspect check box.
void onLockIcon(HWND dlg, int id)
{
    const CameraRecord c = firstCamera();
    switch (id) {
    case 1072:
        swapIcons(dlg, 1072, 1078);
        EnableWindow(GetDlgItem(dlg, 1019), TRUE);
        break;
    case 1073:
        swapIcons(dlg, 1073, 1077);
        EnableWindow(GetDlgItem(dlg, 1017), TRUE);
        break;
    case 1074:
        swapIcons(dlg, 1074, 1079);
        EnableWindow(GetDlgItem(dlg, 1018), TRUE);
        break;
    case 1075:
        swapIcons(dlg, 1075, 1076);
        for (int f : {1015, 1016, 1042})
            EnableWindow(GetDlgItem(dlg, f), TRUE);
        break;
    case 1076: {
        swapIcons(dlg, 1076, 1075);
        // Filled under updating, so the width and height writes do not derive each other.
        GetPanelUi().updating = true;
        fillSizeFields(dlg, c);
        GetPanelUi().updating = false;
        for (int f : {1015, 1016, 1042})
            EnableWindow(GetDlgItem(dlg, f), FALSE);
        // Relocking the size also relocks the aspect: the box is checked and the spinner disabled.
        CheckDlgButton(dlg, 1042, BST_CHECKED);
        ISpinnerControl *spinner = aspectSpinner(dlg);
        spinner->Disable();
        ReleaseISpinner(spinner);
        break;
    }
    case 1077:
        swapIcons(dlg, 1077, 1073);
        PanelUi::WriteInt(dlg, 1017, c.startFrame);
        EnableWindow(GetDlgItem(dlg, 1017), FALSE);
        break;
    case 1078:
        swapIcons(dlg, 1078, 1072);
        SendDlgItemMessageW(dlg, 1019, CB_SETCURSEL, c.panorama ? 1 : 0, 0);
        EnableWindow(GetDlgItem(dlg, 1019), FALSE);
        break;
    case 1079:
        swapIcons(dlg, 1079, 1074);
        selectFormat(dlg, c.format);
        EnableWindow(GetDlgItem(dlg, 1018), FALSE);
        break;
    }
}

// Draws a PNG from the module's resources over each visible lock icon: resource 109 for locked
// icons and 110 for unlocked ones.
void paintCameraDialog(HWND dlg)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(dlg, &ps);
    const PanelState &state = GetPanelState();
    for (const auto &entry : state.lockMap) {
        HWND icon = GetDlgItem(dlg, entry.first);
        if (!icon || !IsWindowVisible(icon))
            continue;
        HRSRC res = FindResourceW(g_hInstance, MAKEINTRESOURCEW(entry.second.second ? 109 : 110), u"PNG");
        if (!res)
            continue;
        const void *png = LockResource(LoadResource(g_hInstance, res));
        DrawPngAtControl(dc, icon, png, SizeofResource(g_hInstance, res));
    }
    // The 2012 dialog leaves the grey notes as the template has them.
    if (!ActiveProfile().olderPanel) {
        // Redraws the visible controls 1069 and 1080 in grey text on a dark background.
        SetTextColor(dc, RGB(193, 193, 193));
        SetBkColor(dc, RGB(68, 68, 68));
        for (int id : {1069, 1080}) {
            HWND note = GetDlgItem(dlg, id);
            if (note && IsWindowVisible(note))
                DrawControlTextW(dc, note, u"MS Sans Serif", 8, 400);
        }
    }
    EndPaint(dlg, &ps);
}

} // namespace

// The width, height and aspect handlers run for every notification their controls send, and the
// image name check only for EN_CHANGE. The aspect check box toggles the spinner, where an enabled
// spinner means a free aspect. Closing the window clears multiCamera and ends the dialog with 0.
INT_PTR CameraSettingsDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        initCameraDialog(hwnd);
        return TRUE;
    case WM_PAINT:
        paintCameraDialog(hwnd);
        return TRUE;
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        switch (id) {
        case 1014:
            onCameraOk(hwnd);
            break;
        case 1015:
            onWidthChanged(hwnd);
            break;
        case 1016:
            onHeightChanged(hwnd);
            break;
        case 1020:
            if (HIWORD(wParam) == EN_CHANGE)
                checkImageName(hwnd);
            break;
        case 1040:
            onAspectEdited(hwnd);
            break;
        case 1042: {
            ISpinnerControl *spinner = aspectSpinner(hwnd);
            if (spinner->IsEnabled())
                spinner->Disable();
            else
                spinner->Enable();
            ReleaseISpinner(spinner);
            break;
        }
        case 1072: case 1073: case 1074: case 1075:
        case 1076: case 1077: case 1078: case 1079:
            onLockIcon(hwnd, id);
            break;
        default:
            break;
        }
        return TRUE;
    }
    case WM_CLOSE:
        GetPanelState().multiCamera = 0;
        EndDialog(hwnd, 0);
        return TRUE;
    default:
        return FALSE;
    }
}
