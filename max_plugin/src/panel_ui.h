#pragma once

// The panel's control object: camera table, camera check, field operations,
// job name, warnings list, display scale and the camera settings dialog.
// Runs in the user-interface thread; ValidateCameras also in the submission
// worker, reading the table through window messages.

#include "panel_state.h"
#include "plugin.h"
#include "plugin_logger.h"

#include <map>
#include <string>
#include <vector>

enum CameraCheck { CamerasValid = 0, CameraFrameNegative = 1, CameraNamesInvalid = 2, NoCameraChosen = 3 };

class PanelUi
{
public:
    PanelUi();

    std::vector<std::u16string> selectedCameras;
    std::vector<std::u16string> invalidNames;
    bool updating = false;
    PluginLogger log; // "qor_ui"

    int ValidateCameras(HWND panel, std::map<std::u16string, CameraRecord> &cameras, bool namesOnly);

    void CreateColumns(HWND panel);
    void CreateRows(HWND panel, const std::map<std::u16string, CameraRecord> &cameras);
    void RebuildRows(HWND panel, const std::map<std::u16string, CameraRecord> &cameras);
    void InvertChosen(HWND panel, std::map<std::u16string, CameraRecord> &cameras);
    void ChooseAll(HWND panel, std::map<std::u16string, CameraRecord> &cameras);
    void CopyRowChecks(HWND panel, std::map<std::u16string, CameraRecord> &cameras);

    std::string GetJobName(HWND jobNameEdit);
    bool SetJobName(HWND jobNameEdit, const std::string &sceneFileName);
    void ShowDisplayList(HWND panel, const std::vector<std::u16string> &lines);

    // Field operations
    static double ReadNumber(HWND dialog, int id);
    static void WriteInt(HWND dialog, int id, int value);
    static void WriteFormatted(HWND dialog, int id, const char *format, double value);
    static void ShowControl(HWND dialog, int id, bool show);
    static void MoveControl(HWND dialog, int id, int x, int y);
    static void DecimalCheck(HWND dialog, int id);
    static void IntegerClamp(HWND dialog, int id, int minimum, int maximum);
    static void NumberClamp(HWND dialog, int id, double minimum, double maximum);
    static double DisplayScale();

    INT_PTR OpenCameraSettings(KEPRenderingConfigMgr *mgr, HWND owner);
};

PanelUi &GetPanelUi();

INT_PTR CameraSettingsDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
