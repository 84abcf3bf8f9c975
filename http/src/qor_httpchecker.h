#pragma once

// qor_httpchecker: follows server-side extract, archive and file-check jobs.
// Lives in the checker thread; qor_http connects its answer signals and its
// poll ticks to the slots below (queued).
//
//   start answer (5002/5004/5007) -- ret != 0 --> done signal, failed
//                                 -- ret 0 ----> job pending, poll on
//   poll tick (10 s) -> status requests, at most 40 ids each
//   status answer (5003/5005/5008) -> finished jobs (2 ok, 3 failed) leave
//     the list and are reported, once; an empty list switches its poll off

#include "qor_file_stat.h"
#include "qor_httpparam.h"

#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QPair>
#include <QReadWriteLock>

class qor_httpchecker : public QObject {
    Q_OBJECT
public:
    static constexpr int kChunk = 40;

    using Job = QPair<QString, QVariant>;   // job id, user data

signals:
    void sigSetExtractEnabled(bool enable);
    void sigSetArchiveEnabled(bool enable);
    void sigSetFileCheckEnabled(bool enable);

public slots:
    void slotFileAsyncExtractRep(qor_httpparam params, QJsonDocument doc);
    void slotFileAsyncRextractStatusRep(qor_httpparam params, QJsonDocument doc);
    void slotFileAsyncArchiveRep(qor_httpparam params, QJsonDocument doc);
    void slotFileAsyncArchiveStatusRep(qor_httpparam params, QJsonDocument doc);
    void slotFileAsyncCheckRep(qor_httpparam params, QJsonDocument doc);
    void slotFileAsyncCheckStatusRep(qor_httpparam params, QJsonDocument doc);
    void slotExtractDispather();
    void slotArchiveDispather();
    void slotFileCheckDispather();

private:
    struct Kind {
        QList<Job> jobs;
        QReadWriteLock lock;
    };
    void poll(Kind& kind, void (qor_httpparam::*builder)(const QStringList&, const QVariant&));
    QList<qor_file_stat> parseStatus(Kind& kind, const QJsonDocument& doc);
    // Takes the pending job `id` out of the list into *userData; false when
    // no job of that id is pending (one reported already: the answer of a
    // poll sent before the last one's answer came names it again).
    static bool takeJob(Kind& kind, const QString& id, QVariant* userData);
    static bool isEmpty(Kind& kind);

    Kind m_extract;
    Kind m_archive;
    Kind m_fileCheck;
};
