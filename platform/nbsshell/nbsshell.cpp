/*
 * Hands a file to the platform shell through shell_layer::execute, unless one of two test modes
 * takes the call instead. In-process recording, switched by startRecordingForTest and
 * stopRecordingForTest, stores each call under g_mutex and returns the chosen answer. Otherwise,
 * if NBSSHELL_RECORD_FOR_TEST names a file, each call appends a tab-separated line to it and
 * NBSSHELL_ANSWER_FOR_TEST (default 42) is returned. In-process recording is checked first.
 */
#include "nbsshell.h"

#include "shell_layer.h"

#include <safe_file.h>

#include <QMutex>
#include <QMutexLocker>

#include <string>

namespace nbsshell {
namespace {

constexpr int kDefaultAnswer = 42;

QMutex g_mutex;
bool g_recording = false;
int g_answer = kDefaultAnswer;
QList<RecordedCall> g_calls;

// Recording asked for from outside the process (tests that run a host
// program): calls are appended to this file.
QString recordFileForTest()
{
    return qEnvironmentVariable("NBSSHELL_RECORD_FOR_TEST");
}

int answerForTest()
{
    bool ok = false;
    const int answer = qEnvironmentVariable("NBSSHELL_ANSWER_FOR_TEST").toInt(&ok);
    // An unset or non-numeric variable gives kDefaultAnswer, 42, which is above kRefusedAtMost and
    // so reads as accepted.
    return ok ? answer : kDefaultAnswer;
}

void appendToRecordFile(const QString& file, const QString& operation, const QString& path)
{
    SafeFile::appendPath(file, (operation + QLatin1Char('\t') + path + QLatin1Char('\n')).toUtf8());
}

} // namespace

int shellExecute(const QString& operation, const QString& path, int showCommand)
{
    {
        QMutexLocker lock(&g_mutex);
        if (g_recording) {
            g_calls.append({operation, path, showCommand});
            return g_answer;
        }
    }
    const QString recordFile = recordFileForTest();
    if (!recordFile.isEmpty()) {
        appendToRecordFile(recordFile, operation, path);
        return answerForTest();
    }
    const std::wstring verb = operation.toStdWString();
    const std::wstring file = path.toStdWString();
    return static_cast<int>(shell_layer::execute(verb.c_str(), file.c_str(), nullptr, nullptr, showCommand));
}

void startRecordingForTest(int answer)
{
    QMutexLocker lock(&g_mutex);
    g_recording = true;
    g_answer = answer;
    g_calls.clear();
}

QList<RecordedCall> recordedCallsForTest()
{
    QMutexLocker lock(&g_mutex);
    return g_calls;
}

void stopRecordingForTest()
{
    QMutexLocker lock(&g_mutex);
    g_recording = false;
    g_answer = kDefaultAnswer;
    g_calls.clear();
}

} // namespace nbsshell
