#pragma once

// The submission: worker and wait-box threads, the steps of one submission,
// the job file, packaging with 7-Zip and the local link to the desktop client.
//
// SubmitScene (worker thread):
//   Corona limits -> cameras -> job name -> save as -> GUID -> client record
//   -> job folder -> virus check -> user info -> package -> 7z -> job file
//   -> POST -> answer
// Every stop shows its message and logs; nothing is rolled back but the
// submission's archive, which goes with every end before the request, and
// with a request that never reached the client or that the client refused.
// The
// user's cancel (PanelState::submitCancel) stops before the request without a
// message, ending a running 7-Zip and what it started.
//
// Host SDK calls and panel ends of the worker run on the user-interface
// thread: the worker sends kRunOnUiThread to the panel, whose modal loop
// serves it.

#include "panel_state.h"
#include "settings.h"

#include "minwin.h"

#include <functional>
#include <string>

const UINT kRunOnUiThread = WM_APP + 1;

void RunOnUiThread(HWND panel, const std::function<void()> &work);

// The job folder: beside the saved scene (builds 2012 to 2024), else below the
// local application data folder.
std::u16string JobFolderFor(const std::string &savedScene, const std::string &jobName, bool besideScene);

void SubmitWorker(HWND panel, std::u16string failCaption, std::u16string warnCaption, std::u16string flag);
void WaitBoxThread(HWND panel);
void MarkSubmitDone();
int SubmitScene(HWND panel, const std::u16string &failCaption, const std::u16string &warnCaption,
                const std::u16string &flag);
bool CheckCoronaLimits(HWND panel);
// The saved scene's path, or "" on failure; `tooLong` tells a new path that
// would not fit the host's buffer (kMaxSavePath units), which is refused.
const size_t kMaxSavePath = 259;
std::string SaveSceneAs(PanelState &state, HWND jobNameEdit, std::string jobName, bool *tooLong = nullptr);
bool BackupScene(PanelState &state, std::u16string &backupPath);
void RunAntivirusScripts(HWND panel, const ClientConfig &config);

// The build for the 2012 host: older job file, packaging without listed
// accounts, Win32 worker threads.
bool Is2012Build();

// Job file and request body. The 2012 build writes the older form: frames
// tested (strings 39 and 40), `missing_file` dropped, rates always lowered,
// no Corona options, no render-mode name, a body of four members.
long FrameNumber(const std::string &text); // C's strtol, base 10
bool WriteJobFile(PanelState &state, HWND panel, ClientConfig &config, const std::u16string &guid, std::string &body);
std::u16string MakeGuidString();

// Packaging. The listed accounts and the secret of their archive password
// come from qor_plugin.ini ("archive_accounts", comma-separated, and
// "archive_secret"); the defaults below apply when the client sets none.
extern const char kDefaultArchiveAccounts[];
extern const char kDefaultArchiveSecret[];
std::string ArchivePassword(const std::string &baseName, const std::string &secret);
std::string SceneBaseName(const std::string &scenePath);
// False as well when the scene path, the client's save path or the archive
// path holds a double quote (nothing is stored then).
bool PackageScene(PanelState &state, const std::string &scenePath, std::string &args, const std::u16string &guid,
                  ClientConfig &config, const ClientUserInfo &user);
// Runs 7z.exe and waits until it ends or the user cancels (7-Zip is then
// ended, and the result is false); what it started ends with it either way,
// also for the listing below. True when it exited
// with 0 (1: warnings, logged), the scene file of config.scenePath has the same size and last write time
// after packing as before, and one listing of the archive ("7z l") shows
// that scene file, at that size, and nothing else.
bool Run7z(PanelState &state, const std::string &unused, ClientConfig &config);
std::string RandomName();
// The pause between 7-Zip and the job file (1000 ms).
void SetPackageSettleForTest(DWORD milliseconds);
// The one pseudo-random generator of backups and archive names (0 to 32767).
unsigned NextRandom();
void SetRandomSeedForTest(unsigned seed);

// Local link. `delivered`, when given, tells whether every byte of the
// request was sent.
int PostToClient(const ClientConfig &config, const std::string &body, HWND panel, const std::function<void()> &afterAnswer,
                 bool *delivered = nullptr);
int HandleClientAnswer(const std::string &text, HWND panel);
// Whether an answer code says the client refused the job (every code of the
// table but 10001); an unknown code or no answer says nothing.
bool ClientRefusedJob(int code);
// Length of a complete answer at the start of `data`, or 0 while incomplete.
size_t CompleteAnswerLength(const std::string &data);
