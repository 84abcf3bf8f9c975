#pragma once

// The panel state: one process-wide object that the panel, the analysis, the
// camera dialog and the submission share. It lives from the first opening of
// the panel to the end of the process. The statuses and wait-box flags are
// atomic; the other fields are touched by the user-interface thread, or by
// the submission worker while the panel's controls are disabled.

#include "plugin_logger.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ToolTipExtender;

struct CameraRecord {
    int width = 0;
    int height = 0;
    int startFrame = 0;
    std::u16string format;
    bool chosen = false;
    std::u16string imageName;
    bool panorama = false;
};

// The 2012 build's economy mode is 0.
enum RenderMode {
    RenderEconomyOlder = 0,
    RenderEconomy = 1,
    RenderBlock = 10,
    RenderDistributed = 64,
    RenderFastDistributed = 1010
};
enum ThreadStatus { ThreadIdle = -1, ThreadRunning = 0, ThreadFinished = 11 };

struct PanelState {
    PanelState();
    ~PanelState();

    std::u16string analysisText;
    std::vector<std::u16string> fileList;
    std::vector<std::u16string> warnings;
    std::vector<std::u16string> displayList;
    std::map<std::u16string, CameraRecord> cameras; // ordered by UTF-16 code units
    double coronaHours = 0;
    int coronaPassLimit = 0;
    int coronaSeconds = 0;
    double coronaNoiseLimit = 0;
    bool coronaUsed = false;
    std::string sceneFileName; // UTF-8
    std::string scenePath;     // UTF-8
    std::string regionText;
    int renderMode = RenderEconomy;
    int blockCount = 0;
    std::string modeName;
    PluginLogger log; // "qor_data"
    float gamma = 2.2f;
    int coronaMode = 0;
    bool channelColor = false, channelAO = false, channelMaterial = false, photonsFirst = false, channelPSD = false;
    double aoRadius = 1000.0;
    int aoSubdivs = 16;
    int vrayPreset = 0, minRate = 0, maxRate = 0, imageSamplerType = 0;
    double displayScale = 1.0;
    std::u16string duplicateNames;
    int multiCamera = 0;
    std::map<int, std::pair<int, bool>> lockMap; // icon id -> (icon id, locked)
    std::vector<int> rememberedChecks{1043, 1044, 1051, 1053, 1056, 1002, 1001};
    std::vector<int> rememberedCombos{1057};
    std::vector<int> rememberedEdits{1047, 1040, 1037, 1039, 1054, 1045};
    std::vector<int> rememberedRadios{1030, 1031, 1032, 1033};
    std::vector<std::unique_ptr<ToolTipExtender>> toolTips; // of the open panel; freed when it ends
    std::thread submitThread;
    std::thread waitBoxThread;
    std::atomic<int> submitStatus{ThreadIdle};
    std::atomic<int> waitBoxStatus{ThreadIdle};
    std::atomic<bool> waitBoxClose{false};
    std::atomic<bool> waitBoxHide{false};
    // The user's cancel (Esc or closing of the wait box or of the panel while
    // a submission runs): the worker ends 7-Zip, stops at its next step and
    // sends nothing. Cleared with the wait box flags at each start.
    std::atomic<bool> submitCancel{false};
    std::atomic<bool> panelCloseAsked{false}; // closed meanwhile: the worker ends the panel
    std::u16string resultPath;
    bool specialChars = false;
    bool saveSceneChecked = true; // box 1002 at the last Submit
};

PanelState &GetPanelState();
