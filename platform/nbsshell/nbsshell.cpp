#include "nbsshell.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace nbsshell {
namespace {

constexpr int kDefaultAnswer = 42;

QMutex g_mutex;
QList<RecordedCall> g_calls;
int g_answer = -1;

int scriptedAnswer()
{
    if (g_answer >= 0)
        return g_answer;
    bool ok = false;
    const int fromEnv = qEnvironmentVariable("NBSSHELL_ANSWER").toInt(&ok);
    return ok ? fromEnv : kDefaultAnswer;
}

void appendToLog(const QString& operation, const QString& path)
{
    const QString logPath = qEnvironmentVariable("NBSSHELL_LOG");
    if (logPath.isEmpty())
        return;
    QFile log(logPath);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    log.write((operation + QLatin1Char('\t') + path + QLatin1Char('\n')).toUtf8());
}

} // namespace

int shellExecute(const QString& operation, const QString& path, int showCommand)
{
    QMutexLocker lock(&g_mutex);
    g_calls.append({operation, path, showCommand});
    appendToLog(operation, path);
    return scriptedAnswer();
}

QList<RecordedCall> recordedCallsForTest()
{
    QMutexLocker lock(&g_mutex);
    return g_calls;
}

void clearRecordedCallsForTest()
{
    QMutexLocker lock(&g_mutex);
    g_calls.clear();
}

void setAnswerForTest(int answer)
{
    QMutexLocker lock(&g_mutex);
    g_answer = answer;
}

} // namespace nbsshell
