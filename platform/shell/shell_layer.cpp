/*
 * Gives the Windows shell's execute call on Linux. Each call to execute either records it for a
 * test or converts its wide text and dispatches on the verb to open. open starts executable files
 * detached through process_layer, refuses programs on noexec mounts, and hands addresses,
 * documents and folders to xdg-open. startProgram tries a plain detached start first, then
 * execute's open and runas. One mutex-guarded Recorder, shared by all threads, decides on each
 * call between recording and real work.
 */
#include "shell_layer.h"

#include "process_layer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QUrl>

#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace shell_layer {
namespace {

// While on is set, answers are handed out in order, with next counting them, then otherwise for
// every further call.
struct Recorder {
    std::mutex mutex;
    bool on = false;
    std::vector<intptr_t> answers;
    size_t next = 0;
    intptr_t otherwise = SHELL_OK;
    std::vector<RecordedCall> calls;
};

Recorder &recorder()
{
    // A function-local static is built once, on first use and thread-safely, so its mutex exists
    // before any call locks it.
    static Recorder instance;
    return instance;
}

// A null pointer becomes empty text, so all of the optional wide arguments may be null.
std::wstring wide(const wchar_t *text)
{
    return text ? std::wstring(text) : std::wstring();
}

QString toQString(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

bool looksLikeUrl(const QString &text)
{
    // Text counts as an address only when it parses strictly, has a scheme of two or more
    // characters and contains "://"; a one-letter scheme, as in "C:/x", does not count.
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme().size() > 1 && text.contains(QLatin1String("://"));
}

intptr_t handToDesktop(const QString &target)
{
    // Without xdg-open on PATH nothing has an association; a failed start of the opener gives the
    // same SE_ERR_NOASSOC.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return SE_ERR_NOASSOC;
    return process_layer::startDetached(opener, {target}) ? SHELL_OK : SE_ERR_NOASSOC;
}

intptr_t open(const QString &file, const QString &parameters, const QString &directory)
{
    if (file.isEmpty())
        return ERROR_FILE_NOT_FOUND;
    if (looksLikeUrl(file))
        return handToDesktop(file);
    const QFileInfo info(file);
    // A missing file gives ERROR_FILE_NOT_FOUND (2) when its folder exists, else
    // ERROR_PATH_NOT_FOUND (3): "missing" in an existing folder gives 2, "no/such/folder/x" gives
    // 3.
    if (!info.exists())
        return info.absoluteDir().exists() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (info.isFile() && info.isExecutable()) {
        // A working folder that is given but is no directory is refused before anything starts.
        if (!directory.isEmpty() && !QFileInfo(directory).isDir())
            return ERROR_PATH_NOT_FOUND;
        // Split by QProcess's quoting rules: first "second arg" becomes the two arguments first
        // and second arg.
        const QStringList arguments = QProcess::splitCommand(parameters);
        // Every failed start, an exec refused for the file's format among them, is reported as
        // ERROR_BAD_FORMAT.
        return process_layer::startDetached(info.absoluteFilePath(), arguments, directory) ? SHELL_OK
                                                                                          : ERROR_BAD_FORMAT;
    }
    // A program its folder will not run would reach the desktop's opener
    // as a document: it is refused as Windows refuses a blocked program.
    if (info.isFile() && markedAsProgram(info.absoluteFilePath()) && !runsPrograms(info.absoluteFilePath()))
        return SE_ERR_ACCESSDENIED;
    // Everything else, folders and non-executable files included, goes to xdg-open by its absolute
    // path.
    return handToDesktop(info.absoluteFilePath());
}

} // namespace

bool markedAsProgram(const QString &path)
{
    struct stat st {};
    // Any of the owner, group or other execute bits counts; stat follows links, and a missing path
    // gives false.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool runsPrograms(const QString &path)
{
    struct statvfs fs {};
    // A failing statvfs counts as a file system that runs programs, so only a readable noexec flag
    // gives false.
    return ::statvfs(QFile::encodeName(path).constData(), &fs) != 0 || (fs.f_flag & ST_NOEXEC) == 0;
}

intptr_t execute(const wchar_t *verb, const wchar_t *file, const wchar_t *parameters,
                 const wchar_t *directory, int showCommand)
{
    {
        // The lock covers only the recording check and is released before any real work, so a slow
        // start holds up no other thread.
        Recorder &r = recorder();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.on) {
            r.calls.push_back({wide(verb), wide(file), wide(parameters), wide(directory), showCommand});
            // With answers {5, 0} and otherwise 33, the first call returns 5, the second 0 and
            // each later one 33.
            return r.next < r.answers.size() ? r.answers[r.next++] : r.otherwise;
        }
    }
    const QString verbText = toQString(verb);
    const QString path = toQString(file);
    const QString params = toQString(parameters);
    const QString dir = toQString(directory);
    // The verb is compared by case: "Open" falls through to SE_ERR_NOASSOC.
    if (verbText.isEmpty() || verbText == QLatin1String("open"))
        return open(path, params, dir);
    if (verbText == QLatin1String("runas"))
        return ::geteuid() == 0 ? open(path, params, dir) : intptr_t(SE_ERR_ACCESSDENIED);
    return SE_ERR_NOASSOC;
}

intptr_t startProgram(const std::wstring &program, const std::wstring &directory)
{
    // The program goes straight to a detached start without arguments; only when that fails does
    // the shell route run.
    if (process_layer::startDetached(QString::fromStdWString(program), QStringList(),
                                     QString::fromStdWString(directory)))
        return SHELL_OK;
    // open tells why the start failed or hands a non-executable file to xdg-open; only
    // SE_ERR_ACCESSDENIED, as from a noexec mount, leads on to runas, which starts anything only
    // as root.
    const intptr_t open = execute(L"open", program.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (open != SE_ERR_ACCESSDENIED)
        return open;
    return execute(L"runas", program.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void startRecordingForTest(const std::vector<intptr_t> &answers, intptr_t otherwise)
{
    Recorder &r = recorder();
    // next and the recorded calls are reset, so each recording starts from the first answer.
    std::lock_guard<std::mutex> lock(r.mutex);
    r.on = true;
    r.answers = answers;
    r.next = 0;
    r.otherwise = otherwise;
    r.calls.clear();
}

std::vector<RecordedCall> recordedCallsForTest()
{
    Recorder &r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls;
}

void stopRecordingForTest()
{
    Recorder &r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Turning it off also drops the answers and calls; later calls do real work again.
    r.on = false;
    r.answers.clear();
    r.next = 0;
    r.calls.clear();
}

} // namespace shell_layer
