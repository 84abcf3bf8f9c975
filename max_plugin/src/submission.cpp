#include "submission.h"

#include "analysis.h"
#include "main_panel.h"
#include "panel_ui.h"
#include "plugin.h"
#include "profiles.h"
#include "text_helpers.h"

#include "maxsdk.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace {

const int kRememberedTextMax = 260;
const DWORD kPackageSettleMs = 1000; // after 7-Zip, before the job file

std::atomic<DWORD> g_packageSettleMs{kPackageSettleMs};

std::mutex g_randomMutex;
std::mt19937 &randomGenerator()
{
    // Seeded once: two draws in the same second differ.
    static std::mt19937 generator(unsigned(std::time(nullptr)));
    return generator;
}

std::u16string controlText(HWND dialog, int id)
{
    WCHAR text[kRememberedTextMax];
    const UINT n = GetDlgItemTextW(dialog, id, text, kRememberedTextMax);
    return std::u16string(text, n);
}

void setCloseFlag()
{
    PanelState &state = GetPanelState();
    if (state.waitBoxStatus == ThreadRunning)
        state.waitBoxClose = true;
}

void setHideFlag(bool hide)
{
    PanelState &state = GetPanelState();
    if (state.waitBoxStatus == ThreadRunning)
        state.waitBoxHide = hide;
}

void endPanel(HWND panel)
{
    RunOnUiThread(panel, [panel] { EndDialog(panel, 0); });
}

// Creates a folder and every missing parent; true when it exists afterwards.
bool createFolders(const std::u16string &path)
{
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != u'/' && path[i] != u'\\')
            continue;
        const std::u16string part = path.substr(0, i);
        if (GetFileAttributesW(part.c_str()) == INVALID_FILE_ATTRIBUTES)
            CreateDirectoryW(part.c_str(), nullptr);
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void rememberChoices(HWND panel)
{
    PanelState &state = GetPanelState();
    const bool remember = IsDlgButtonChecked(panel, 1001) == BST_CHECKED;
    for (int id : state.rememberedChecks) {
        const bool on = remember ? IsDlgButtonChecked(panel, id) == BST_CHECKED : id == 1002;
        WritePluginIniValue(IniKeyForControl(id), on ? u"1" : u"0");
    }
    for (int id : state.rememberedCombos) {
        const LRESULT sel = SendDlgItemMessageW(panel, id, CB_GETCURSEL, 0, 0);
        const bool kept = remember && sel >= 1 && sel <= 3;
        WritePluginIniValue(IniKeyForControl(id), kept ? Utf8ToWide(std::to_string(sel)) : u"0");
    }
    for (int id : state.rememberedEdits) {
        std::u16string value = u"0";
        if (remember)
            value = controlText(panel, id);
        else if (id == 1040)
            value = u"1000.0";
        else if (id == 1037)
            value = u"16";
        else if (id == 1039)
            value = u"2.2";
        WritePluginIniValue(IniKeyForControl(id), value);
    }
    for (int id : state.rememberedRadios) {
        const bool on = remember ? IsDlgButtonChecked(panel, id) == BST_CHECKED : id == 1030;
        WritePluginIniValue(IniKeyForControl(id), on ? u"1" : u"0");
    }
}

struct DisabledChildren {
    std::vector<HWND> windows;
};

BOOL disableEnabledChild(HWND child, LPARAM data)
{
    if (IsWindowEnabled(child)) {
        EnableWindow(child, FALSE);
        reinterpret_cast<DisabledChildren *>(data)->windows.push_back(child);
    }
    return TRUE;
}

std::u16string localAppDataFolder()
{
    WCHAR folder[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, folder)))
        return std::u16string();
    return folder;
}

struct WorkerStart {
    HWND panel;
    std::u16string failCaption, warnCaption, flag;
};

DWORD WINAPI submitWorkerRoutine(LPVOID parameter)
{
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart *>(parameter));
    SubmitWorker(start->panel, start->failCaption, start->warnCaption, start->flag);
    return 0;
}

DWORD WINAPI waitBoxRoutine(LPVOID parameter)
{
    WaitBoxThread(static_cast<HWND>(parameter));
    return 0;
}

// Nothing ever joins these threads: the handle is closed at once instead of
// staying open until the process ends.
bool startWin32Thread(LPTHREAD_START_ROUTINE routine, LPVOID parameter)
{
    HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
    if (!thread)
        return false;
    CloseHandle(thread);
    return true;
}

// The 2012 build runs its worker and wait box as Win32 threads.
void startWin32Threads(HWND panel)
{
    PanelState &state = GetPanelState();
    state.submitStatus = ThreadRunning;
    auto *start = new WorkerStart{panel, ResText(49), ResText(68), ResText(57)};
    if (!startWin32Thread(submitWorkerRoutine, start)) {
        delete start;
        state.log.Write("Start the submission thread failed, error no:" + std::to_string(GetLastError()), "ERROR");
        state.submitStatus = ThreadFinished;
        return;
    }
    if (state.waitBoxStatus != ThreadRunning) {
        state.waitBoxStatus = ThreadRunning;
        if (!startWin32Thread(waitBoxRoutine, panel))
            state.waitBoxStatus = ThreadFinished;
    }
}

// The archive a submission made: removed when the submission ends, unless
// the request naming it reached the client and was not refused (the client
// reads it from there). A cancel, a 7-Zip that failed, a scene changed while
// packing, an archive that does not hold the scene, a job file not written,
// a client that is not running and one that refuses the job all leave
// nothing in compress/ or the client's save path. Only a name drawn unused for this
// submission is ever taken.
class SubmissionArchive
{
public:
    explicit SubmissionArchive(PanelState &state) : m_state(state) {}
    ~SubmissionArchive()
    {
        const std::u16string archive = Utf8ToWide(m_path);
        if (!archive.empty() && DeleteFileW(archive.c_str()))
            m_state.log.Write("Removed the archive " + WideToCp936(archive), "INFO");
    }
    SubmissionArchive(const SubmissionArchive &) = delete;
    SubmissionArchive &operator=(const SubmissionArchive &) = delete;
    // Before 7-Zip starts on `path`.
    void made(const std::string &path) { m_path = path; }
    // The client may hold the job: from here it is the client's.
    void handedOver() { m_path.clear(); }

private:
    PanelState &m_state;
    std::string m_path;
};

} // namespace

bool Is2012Build()
{
    return ActiveProfile().year == 2012;
}

std::u16string JobFolderFor(const std::string &savedScene, const std::string &jobName, bool besideScene)
{
    if (besideScene) {
        const size_t sep = savedScene.find_last_of("\\/"); // the later of both separators
        return Utf8ToWide(savedScene.substr(0, sep + 1) + jobName + "_plugin_output");
    }
    return localAppDataFolder() + u"/KEPCLOUD Render Farm For Effect/cache/plugin_scenes/" + Utf8ToWide(jobName)
           + u"_plugin_output";
}

void SetPackageSettleForTest(DWORD milliseconds)
{
    g_packageSettleMs = milliseconds;
}

void SetRandomSeedForTest(unsigned seed)
{
    std::lock_guard<std::mutex> lock(g_randomMutex);
    randomGenerator().seed(seed);
}

unsigned NextRandom()
{
    std::lock_guard<std::mutex> lock(g_randomMutex);
    return randomGenerator()() % 32768u;
}

void RunOnUiThread(HWND panel, const std::function<void()> &work)
{
    // SendMessage runs it in the panel's thread and returns when it is done.
    if (!IsWindow(panel) || SendMessageW(panel, kRunOnUiThread, 0, LPARAM(&work)) != 1)
        work(); // no panel any more: nothing else would serve it
}

void MarkSubmitDone()
{
    setCloseFlag();
}

void StartSubmission(HWND panel)
{
    PanelState &state = GetPanelState();
    const int status = state.submitStatus;
    if (status >= 0 && status <= 10)
        return;
    if (status == ThreadFinished)
        state.submitStatus = ThreadIdle;
    if (IsDlgButtonChecked(panel, 1002) == BST_CHECKED) {
        Interface *core = GetCOREInterface();
        if (core && !core->CheckForSave()) {
            state.submitStatus = ThreadFinished;
            return;
        }
    }
    state.waitBoxClose = false;
    state.waitBoxHide = false;
    state.submitCancel = false;
    state.panelCloseAsked = false;
    if (Is2012Build()) {
        startWin32Threads(panel);
        return;
    }
    state.submitStatus = ThreadRunning;
    state.submitThread = std::thread(SubmitWorker, panel, ResText(49), ResText(68), ResText(57));
    state.submitThread.detach();
    if (state.waitBoxStatus != ThreadRunning) {
        state.waitBoxStatus = ThreadRunning;
        state.waitBoxThread = std::thread(WaitBoxThread, panel);
        state.waitBoxThread.detach();
    }
}

void WaitBoxThread(HWND panel)
{
    DialogBoxParamW(g_hInstance, MAKEINTRESOURCEW(104), panel, WaitBoxDlgProc, LPARAM(GetConfigMgr()));
    GetPanelState().waitBoxStatus = ThreadFinished;
}

void SubmitWorker(HWND panel, std::u16string failCaption, std::u16string warnCaption, std::u16string flag)
{
    PanelState &state = GetPanelState();
    rememberChoices(panel);
    DisabledChildren disabled;
    EnumChildWindows(panel, disableEnabledChild, LPARAM(&disabled));
    SubmitScene(panel, failCaption, warnCaption, flag);
    MarkSubmitDone();
    for (HWND w : disabled.windows)
        EnableWindow(w, TRUE);
    if (state.panelCloseAsked)
        endPanel(panel); // held while the worker used it
    state.submitStatus = ThreadFinished; // last: the panel may start again from here
}

bool CheckCoronaLimits(HWND panel)
{
    PanelState &state = GetPanelState();
    if ((state.coronaMode == 1 || state.coronaMode == 2) && state.coronaNoiseLimit == 0
        && state.coronaPassLimit == 0 && state.coronaSeconds == 0) {
        setCloseFlag();
        MessageBoxExW(panel, ResText(74).c_str(), ResText(68).c_str(), MB_OK, BoxLanguage());
        return false;
    }
    return true;
}

int SubmitScene(HWND panel, const std::u16string &failCaption, const std::u16string &warnCaption,
                const std::u16string &flag)
{
    PanelState &state = GetPanelState();
    PanelUi &ui = GetPanelUi();
    const WORD language = BoxLanguage(flag);
    auto box = [&](int textId, UINT type = MB_OK) {
        return MessageBoxExW(panel, ResText(textId).c_str(), failCaption.c_str(), type, language);
    };
    (void)warnCaption;

    // 1. Corona limits typed in the panel
    if (state.coronaMode != 0) {
        const double passes = PanelUi::ReadNumber(panel, 1054);
        const double hours = PanelUi::ReadNumber(panel, 1047);
        const double noise = PanelUi::ReadNumber(panel, 1045);
        if (int(passes) != 0 || hours != 0 || noise != 0) {
            state.coronaPassLimit = int(passes);
            state.coronaHours = hours;
            state.coronaSeconds = int(hours * 60 * 60);
            state.coronaNoiseLimit = noise;
        }
        state.coronaUsed = true;
    }

    // 2. Cameras
    switch (ui.ValidateCameras(panel, state.cameras, false)) {
    case CameraNamesInvalid:
        setCloseFlag();
        box(38);
        return -1;
    case NoCameraChosen:
        setHideFlag(true);
        if (box(72, MB_OKCANCEL) == IDCANCEL) {
            setCloseFlag();
            return -1;
        }
        setHideFlag(false);
        break;
    case CameraFrameNegative:
        setCloseFlag();
        box(41);
        return -1;
    default:
        break;
    }

    // 3., 4. Corona rule and render options
    if (!CheckCoronaLimits(panel))
        return -1;
    state.channelColor = IsDlgButtonChecked(panel, 1043) == BST_CHECKED;
    state.channelAO = IsDlgButtonChecked(panel, 1044) == BST_CHECKED;
    if (state.channelAO) {
        state.aoRadius = PanelUi::ReadNumber(panel, 1040);
        state.aoSubdivs = int(PanelUi::ReadNumber(panel, 1037));
    }
    state.channelMaterial = IsDlgButtonChecked(panel, 1051) == BST_CHECKED;
    state.photonsFirst = IsDlgButtonChecked(panel, 1056) == BST_CHECKED;
    state.channelPSD = IsDlgButtonChecked(panel, 1053) == BST_CHECKED;
    state.gamma = float(PanelUi::ReadNumber(panel, 1039));
    state.saveSceneChecked = IsDlgButtonChecked(panel, 1002) == BST_CHECKED;

    // 5. Job name
    const std::u16string typed = controlText(panel, 1036);
    if ((!typed.empty() && (typed.back() == u' ' || typed.back() == u'.')) || typed.find(u'`') != std::u16string::npos) {
        setCloseFlag();
        box(79);
        endPanel(panel);
        return -1;
    }
    const std::string jobName = typed.empty() ? std::string() : WideToUtf8(typed) + ".max";

    // 6. Save under the job name (host calls on the user-interface thread)
    std::string saved;
    bool tooLong = false;
    RunOnUiThread(panel, [&] { saved = SaveSceneAs(state, GetDlgItem(panel, 1036), jobName, &tooLong); });
    if (saved.empty()) {
        MarkSubmitDone();
        box(tooLong ? 105 : 64);
        return 0;
    }

    // 7. GUID
    const std::u16string guid = MakeGuidString();
    if (guid.empty()) {
        MarkSubmitDone();
        state.log.Write("The GUID of the job could not be made.", "ERROR");
        box(52);
        return 0;
    }

    // 8. Client record
    ClientConfig config;
    LoadClientConfig(state, config);
    config.scenePath = saved;
    config.photonRatioIndex = int(SendDlgItemMessageW(panel, 1057, CB_GETCURSEL, 0, 0));
    switch (config.photonRatioIndex) {
    case 1: config.photonRatioText = "50%"; break;
    case 2: config.photonRatioText = "33%"; break;
    case 3: config.photonRatioText = "25%"; break;
    default: config.photonRatioText = "100%"; break;
    }
    config.ip = u"127.0.0.1";

    // 9. The saved path has a folder
    if (saved.find_first_of("\\/") == std::string::npos) {
        MarkSubmitDone();
        box(64);
        return 0;
    }

    // 10. Job folder, with every missing parent
    const std::u16string jobFolder = JobFolderFor(saved, jobName, ActiveProfile().jobFolderBesideScene);
    if (!createFolders(jobFolder)) {
        MarkSubmitDone();
        state.log.Write("Create job folder failed: " + WideToCp936(jobFolder), "ERROR");
        box(52);
        return -1;
    }
    config.jsonDir = jobFolder + u"/json";
    config.compressDir = jobFolder + u"/compress";

    // 11. Virus check on a copy of the scene
    if (IsDlgButtonChecked(panel, 1000) == BST_CHECKED) {
        std::u16string backup;
        BackupScene(state, backup);
        RunAntivirusScripts(panel, config);
        if (!backup.empty())
            DeleteFileW(backup.c_str());
    }

    // A cancel stops before 7-Zip, ends a running one (and what it started),
    // and stops after it: nothing is sent, and the archive goes with every
    // other end short of the request. The user asked for it: no message.
    SubmissionArchive archive(state);
    auto cancelled = [&] {
        if (!state.submitCancel)
            return false;
        MarkSubmitDone();
        state.log.Write("The submission was cancelled.", "INFO");
        return true;
    };

    // 12., 13., 14. User information, packaging, 7-Zip
    if (cancelled())
        return -1;
    ClientUserInfo user;
    if (!Is2012Build()) // the 2012 build reads no shared memory of the client
        ReadClientSharedMemory(user);
    std::string args;
    if (!PackageScene(state, saved, args, guid, config, user)) {
        MarkSubmitDone();
        box(79);
        endPanel(panel);
        return -1;
    }
    archive.made(config.archivePath);
    if (!Run7z(state, std::string(), config)) {
        if (cancelled())
            return -1;
        MarkSubmitDone();
        box(52);
        return -1;
    }
    Sleep(g_packageSettleMs);

    // 15., 16. Job file and request
    if (cancelled())
        return -1;
    std::string body;
    if (!WriteJobFile(state, panel, config, guid, body)) {
        MarkSubmitDone();
        return -1;
    }
    if (cancelled())
        return -1;
    bool delivered = false;
    const int answer = PostToClient(config, body, panel, MarkSubmitDone, &delivered);
    // The client reads the archive where the request names it: it stays
    // with a client that took the job or may have (an unknown answer, or
    // none), and goes with a request that never reached it or that it refused.
    if (delivered && !ClientRefusedJob(answer))
        archive.handedOver();
    if (answer == 10001)
        endPanel(panel);
    return 0;
}

std::string SaveSceneAs(PanelState &state, HWND jobNameEdit, std::string jobName, bool *tooLong)
{
    if (tooLong)
        *tooLong = false;
    Interface *core = GetCOREInterface();
    if (!core)
        return std::string();
    const std::u16string fileName = core->GetCurFileName();
    const std::u16string fullPath = core->GetCurFilePath();
    if (state.scenePath.empty())
        state.scenePath = WideToUtf8(fullPath);
    if (fullPath.empty())
        return std::string();
    state.sceneFileName = WideToUtf8(fileName);
    if (jobName.empty()) {
        const std::u16string shown = fileName.size() > 4 ? fileName.substr(0, fileName.size() - 4) : fileName;
        SetWindowTextW(jobNameEdit, shown.c_str());
        jobName = state.sceneFileName;
    }
    if (jobName == state.sceneFileName)
        return WideToUtf8(fullPath);
    state.sceneFileName = jobName;
    const std::string full = WideToUtf8(fullPath);
    size_t sep = full.rfind('/');
    if (sep == std::string::npos)
        sep = full.rfind('\\');
    if (sep == std::string::npos)
        return std::string();
    const std::u16string target = Utf8ToWide(full.substr(0, sep + 1) + jobName);
    if (target.size() > kMaxSavePath) {
        // Cut to fit, it would name another file than the job's.
        state.log.Write("The scene path is too long to save: " + std::to_string(target.size()) + " characters.",
                        "ERROR");
        if (tooLong)
            *tooLong = true;
        return std::string();
    }
    if (!core->SaveToFile(target.c_str(), TRUE, TRUE))
        return std::string();
    return WideToUtf8(target);
}

bool BackupScene(PanelState &state, std::u16string &backupPath)
{
    backupPath.clear();
    const std::u16string scene = Utf8ToWide(state.scenePath);
    const size_t sep = scene.find_last_of(u"/\\");
    const size_t nameStart = sep == std::u16string::npos ? 0 : sep + 1;
    size_t dot = scene.rfind(u'.');
    if (dot == std::u16string::npos || dot < nameStart)
        dot = scene.size();
    const std::u16string folder = scene.substr(0, nameStart);
    const std::u16string name = scene.substr(nameStart, dot - nameStart);
    const std::u16string extension = scene.substr(dot);
    // A fresh name each time: an existing file is never overwritten.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%06u", NextRandom());
        const std::u16string target = folder + name + Utf8ToWide(suffix) + extension;
        if (CopyFileW(scene.c_str(), target.c_str(), TRUE)) {
            state.log.Write("Backup file from " + WideToCp936(scene) + " to " + WideToCp936(target) + " Success!", "WARN");
            backupPath = target;
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            continue;
        state.log.Write("Backup file from " + WideToCp936(scene) + " to " + WideToCp936(target)
                            + " Error! Code is " + std::to_string(error), "WARN");
        return false;
    }
    state.log.Write("Backup file from " + WideToCp936(scene) + " Error! No free backup name.", "WARN");
    return false;
}

void RunAntivirusScripts(HWND panel, const ClientConfig &config)
{
    PanelState &state = GetPanelState();
    const std::pair<const std::u16string *, const char *> scripts[] = {
        {&config.adslScript, "Check ADSL virus for scene"},
        {&config.alcScript, "Check ALC virus for scene"},
        {&config.crpScript, "Check CRP virus for scene"}};
    for (const auto &s : scripts) {
        const std::u16string text = u"fileIn " + MaxScriptLiteral(*s.first);
        RunOnUiThread(panel, [&text] {
            FPValue result;
            RunHostScript(text, &result);
        });
        state.log.Write(s.second, "WARN");
    }
}
