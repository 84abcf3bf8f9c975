#pragma once

// Shell start of a file for the second client line ("open" of a downloaded
// installer). Call from any thread.

#include <QList>
#include <QString>

namespace nbsshell {

// Answer of shellExecute: values above this mean the shell took the request.
constexpr int kRefusedAtMost = 32;

// Hands path to the shell with the given operation; returns the shell's
// answer (> kRefusedAtMost: accepted).
int shellExecute(const QString& operation, const QString& path, int showCommand);

// Test-only recording mode: while on, shellExecute starts nothing, records
// the call and returns answer.
struct RecordedCall
{
    QString operation;
    QString path;
    int showCommand = 0;
};

void startRecordingForTest(int answer = 42);
QList<RecordedCall> recordedCallsForTest();
void stopRecordingForTest();  // also forgets the recorded calls

} // namespace nbsshell
