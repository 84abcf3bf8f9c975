#pragma once

// Shell start of a file ("open" and friends). Call from any thread.

#include <QList>
#include <QString>

namespace nbsshell {

// Answer of shellExecute: values above this mean the shell took the request.
constexpr int kRefusedAtMost = 32;

// Hands path to the shell with the given operation; returns the shell's
// answer (> kRefusedAtMost: accepted).
int shellExecute(const QString& operation, const QString& path, int showCommand);

struct RecordedCall
{
    QString operation;
    QString path;
    int showCommand = 0;
};

QList<RecordedCall> recordedCallsForTest();
void clearRecordedCallsForTest();
// Answer of the following calls; a negative value restores the default.
void setAnswerForTest(int answer);

} // namespace nbsshell
