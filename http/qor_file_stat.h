#pragma once

// Result of one server-side extract or archive job, carried in lists by the
// done signals of qor_http.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

struct qor_file_stat {
    QVariant userData;      // the start request's user data, with "layer" added
    bool bSuccess = false;  // the job ended with status 2
    QString strPath;        // "path" of the status answer; empty when the start failed
};

Q_DECLARE_METATYPE(qor_file_stat)
Q_DECLARE_METATYPE(QList<qor_file_stat>)
