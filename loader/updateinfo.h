#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariantList>

namespace qor_loader {

// The last update check answer, process-wide. Lives in the user-interface
// thread.
struct UpdateInfo {
    int ret = 0;            // result code of the last answer
    QString newVersion;     // version of the package being installed
    QVariantList entries;   // the answer's "data" list
    bool ready = false;     // an answer has been stored; never reset
    // Set once the launcher has acted on the answer. Kept apart from `ret`:
    // a network error code 1 (refused connection) is an answer like others.
    bool acted = false;
    // Why the check failed (no answer, or none that reads as one); empty
    // when an answer came.
    QString failure;

    static UpdateInfo &instance();
};

// Stores an answer object (a made-up error answer too) in UpdateInfo, with
// why the check failed (empty: it did not).
void parseCheckUpdateReply(const QJsonObject &answer, const QString &failure = QString());

} // namespace qor_loader
