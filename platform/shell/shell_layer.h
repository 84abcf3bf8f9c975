#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// The shell's "open" and "runas" verbs (ShellExecuteW), on Linux (see
// README.md). Text is wide, as the Windows call takes it.
namespace shell_layer {

// Results as the Windows shell gives them: above 32 is success.
enum Result : intptr_t {
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    SE_ERR_ACCESSDENIED = 5,
    ERROR_BAD_FORMAT = 11,
    SE_ERR_NOASSOC = 31,
    SHELL_OK = 42,
};

constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

inline bool succeeded(intptr_t result) { return result > 32; }

// Runs `verb` on `file`. "open": an executable file is started detached
// (working folder `directory`, else ours; `parameters` split as a command
// line); a file marked as a program on a file system that runs none
// (mounted noexec) is refused with SE_ERR_ACCESSDENIED; other files,
// folders and URLs go to xdg-open. "runas": the same when
// this process already runs as root; otherwise refused with
// SE_ERR_ACCESSDENIED, since there is no elevation prompt. A null or empty
// verb means "open"; other verbs give SE_ERR_NOASSOC. `showCommand` has no
// meaning here. Thread-safe.
intptr_t execute(const wchar_t *verb, const wchar_t *file, const wchar_t *parameters = nullptr,
                 const wchar_t *directory = nullptr, int showCommand = SW_SHOWNORMAL);

// Starts a program as the system's programs start one another: detached,
// without arguments, in `directory`; when that fails, through "open", and
// "runas" when "open" answers SE_ERR_ACCESSDENIED. SHELL_OK once the
// detached start worked, else the shell's last answer.
intptr_t startProgram(const std::wstring &program, const std::wstring &directory);

// Whether the file at `path` carries an execute bit (a program, or a script
// meant to run).
bool markedAsProgram(const QString &path);
// False when the file system holding `path` runs no programs (noexec).
bool runsPrograms(const QString &path);

// Test-only recording mode: while on, `execute` starts nothing; it records
// each call and answers from `answers` in order, then `otherwise`.
struct RecordedCall {
    std::wstring verb;
    std::wstring file;
    std::wstring parameters;
    std::wstring directory;
    int showCommand = 0;
};

void startRecordingForTest(const std::vector<intptr_t> &answers, intptr_t otherwise = SHELL_OK);
std::vector<RecordedCall> recordedCallsForTest();
void stopRecordingForTest(); // also forgets the recorded calls

} // namespace shell_layer
