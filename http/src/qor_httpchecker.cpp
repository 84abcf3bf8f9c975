/*
 * Follows server-side extract, archive and file-check jobs from their start answer until a status
 * answer reports them finished. Each kind keeps a list of job id and user data under its own
 * read-write lock. Start slots add jobs and emit the matching enable signal. The dispatcher slots
 * send status requests for the pending ids in batches of kChunk, and status slots take finished
 * jobs out and report them through qor_http's done signals. A start answer that fails or lacks an
 * id is reported as failed at once, and an empty list turns its poll off.
 */
#include "qor_httpchecker.h"

#include "qor_http.h"
#include "qor_httplog.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>

namespace {

int retOf(const QJsonDocument& doc)
{
    // A missing or non-numeric ret reads as 0, which counts as success.
    return doc.object().value(QStringLiteral("ret")).toInt(0);
}

QString idText(const QJsonValue& v)
{
    // Ids come as numbers or strings. A number is printed without decimals (12345 gives "12345"),
    // and anything else, such as null, gives an empty id.
    return v.isDouble() ? QString::number(v.toDouble(), 'f', 0) : v.toString();
}

void sendRequest(const qor_httpparam& p)
{
    // Nothing is sent when no qor_http instance exists; whether the request was added is not
    // looked at.
    if (qor_http* http = qor_http::getInstance()) {
        bool added = false;
        http->httpRequest(p, added);
    }
}

}  // namespace

bool qor_httpchecker::takeJob(Kind& kind, const QString& id, QVariant* userData)
{
    // Write lock because the job is removed; only the first entry with this id is taken.
    QWriteLocker lock(&kind.lock);
    for (int i = 0; i < kind.jobs.size(); ++i) {
        if (kind.jobs.at(i).first == id) {
            *userData = kind.jobs.takeAt(i).second;
            return true;
        }
    }
    return false;
}

bool qor_httpchecker::isEmpty(Kind& kind)
{
    QReadLocker lock(&kind.lock);
    return kind.jobs.isEmpty();
}

void qor_httpchecker::slotFileAsyncExtractRep(qor_httpparam params, QJsonDocument doc)
{
    qor_http* http = qor_http::getInstance();
    const QString id = idText(doc.object().value(QStringLiteral("data")).toObject().value(QStringLiteral("id")));
    // A job without an id could never be found in a status answer: it fails
    // now instead of being polled for ever.
    if (retOf(doc) != 0 || id.isEmpty()) {
        // The failure is one stat that carries only the request's user data.
        qor_file_stat failed;
        failed.userData = params.getUserData();
        if (http)
            emit http->sigFileAsyncExtractDoneRep({failed});
        return;
    }
    {
        QWriteLocker lock(&m_extract.lock);
        m_extract.jobs.append(qMakePair(id, params.getUserData()));
    }
    // Turns polling on; only a status answer that finds the list empty turns it off.
    emit sigSetExtractEnabled(true);
}

void qor_httpchecker::slotFileAsyncArchiveRep(qor_httpparam params, QJsonDocument doc)
{
    // The user data maps each member key to that member's own user data, and the answer's data is
    // keyed the same way.
    const QVariantMap parts = params.getUserData().toMap();
    if (retOf(doc) != 0) {
        QList<qor_file_stat> failed;
        // A failed start reports every member as failed, one stat each.
        for (auto it = parts.cbegin(); it != parts.cend(); ++it) {
            qor_file_stat s;
            s.userData = it.value();
            failed << s;
        }
        if (qor_http* http = qor_http::getInstance())
            emit http->sigFileAsyncArchiveDoneRep(failed);
        return;
    }
    const QJsonObject data = doc.object().value(QStringLiteral("data")).toObject();
    QList<qor_file_stat> failed;
    bool started = false;
    {
        QWriteLocker lock(&m_archive.lock);
        for (auto it = data.constBegin(); it != data.constEnd(); ++it) {
            const QString id = idText(it.value().toObject().value(QStringLiteral("id")));
            if (id.isEmpty()) {
                qor_file_stat s;
                // A key missing from parts gives an invalid QVariant as user data.
                s.userData = parts.value(it.key());
                failed << s;
            } else {
                m_archive.jobs.append(qMakePair(id, parts.value(it.key())));
                started = true;
            }
        }
    }
    // A member without an id could never be found in a status answer.
    if (!failed.isEmpty()) {
        if (qor_http* http = qor_http::getInstance())
            emit http->sigFileAsyncArchiveDoneRep(failed);
    }
    // No job to follow (a "data" that is no object, or an empty one): a
    // poll started now would find nothing to ask and never stop.
    if (started)
        emit sigSetArchiveEnabled(true);
}

void qor_httpchecker::slotFileAsyncCheckRep(qor_httpparam params, QJsonDocument doc)
{
    const QString id = idText(doc.object().value(QStringLiteral("data")).toObject().value(QStringLiteral("id")));
    // Failure hands the whole answer to the done signal along with the user data, unlike extract
    // and archive, which pass only stats.
    if (retOf(doc) != 0 || id.isEmpty()) {
        if (qor_http* http = qor_http::getInstance())
            emit http->sigFileAsyncCheckDoneRep(params.getUserData(), doc);
        return;
    }
    {
        QWriteLocker lock(&m_fileCheck.lock);
        m_fileCheck.jobs.append(qMakePair(id, params.getUserData()));
    }
    emit sigSetFileCheckEnabled(true);
}

void qor_httpchecker::poll(Kind& kind,
                           void (qor_httpparam::*builder)(const QStringList&, const QVariant&))
{
    QList<QStringList> chunks;
    {
        // Ids are copied under the read lock and sent after it is released, so status answers can
        // take jobs meanwhile; 95 pending ids give batches of 40, 40 and 15.
        QReadLocker lock(&kind.lock);
        for (int i = 0; i < kind.jobs.size(); i += kChunk) {
            QStringList ids;
            for (int j = i; j < qMin(i + kChunk, kind.jobs.size()); ++j)
                ids << kind.jobs.at(j).first;
            chunks << ids;
        }
    }
    for (const QStringList& ids : chunks) {
        qor_httpparam p;
        (p.*builder)(ids, QVariant());
        sendRequest(p);
    }
}

void qor_httpchecker::slotExtractDispather()
{
    poll(m_extract, &qor_httpparam::asyncExtractStatus);
}

void qor_httpchecker::slotArchiveDispather()
{
    poll(m_archive, &qor_httpparam::asyncArchiveStatus);
}

void qor_httpchecker::slotFileCheckDispather()
{
    poll(m_fileCheck, &qor_httpparam::asyncCheckFilesStatus);
}

QList<qor_file_stat> qor_httpchecker::parseStatus(Kind& kind, const QJsonDocument& doc)
{
    QList<qor_file_stat> done;
    // A failed status answer reports nothing and leaves every job pending for the next poll.
    if (retOf(doc) != 0)
        return done;
    const QJsonObject data = doc.object().value(QStringLiteral("data")).toObject();
    // The data object is keyed by job id.
    for (auto it = data.constBegin(); it != data.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const int status = entry.value(QStringLiteral("status")).toInt();
        // Only 2 (done) and 3 (failed) end a job; any other status keeps it pending.
        if (status != 2 && status != 3)
            continue;
        QVariant taken;
        if (!takeJob(kind, it.key(), &taken))
            continue;   // not pending (reported already): nothing to report
        QVariantMap userData = taken.toMap();
        const QJsonValue layers = entry.value(QStringLiteral("layers"));
        // layers becomes a string: 3 gives "3", a string stays as it is, and a missing value gives
        // an empty string.
        userData.insert(QStringLiteral("layer"),
                        layers.isDouble() ? QString::number(layers.toDouble()) : layers.toVariant().toString());
        qor_file_stat s;
        s.userData = userData;
        s.bSuccess = status == 2;
        s.strPath = entry.value(QStringLiteral("path")).toString();
        done << s;
    }
    return done;
}

void qor_httpchecker::slotFileAsyncRextractStatusRep(qor_httpparam, QJsonDocument doc)
{
    const QList<qor_file_stat> done = parseStatus(m_extract, doc);
    if (!done.isEmpty()) {
        if (qor_http* http = qor_http::getInstance())
            emit http->sigFileAsyncExtractDoneRep(done);
    }
    // Checked even after a failed answer, so the poll stops once nothing is pending.
    if (isEmpty(m_extract))
        emit sigSetExtractEnabled(false);
}

void qor_httpchecker::slotFileAsyncArchiveStatusRep(qor_httpparam, QJsonDocument doc)
{
    const QList<qor_file_stat> done = parseStatus(m_archive, doc);
    if (!done.isEmpty()) {
        if (qor_http* http = qor_http::getInstance())
            emit http->sigFileAsyncArchiveDoneRep(done);
    }
    if (isEmpty(m_archive))
        emit sigSetArchiveEnabled(false);
}

void qor_httpchecker::slotFileAsyncCheckStatusRep(qor_httpparam, QJsonDocument doc)
{
    qDebug().noquote() << log_mask::peerText(doc.toJson(QJsonDocument::Compact));
    if (retOf(doc) == 0) {
        // Here the data is an array of entries, each naming its own id, unlike the id-keyed object
        // of the other status answers.
        for (const QJsonValue& v : doc.object().value(QStringLiteral("data")).toArray()) {
            const QJsonObject entry = v.toObject();
            const int status = entry.value(QStringLiteral("status")).toInt();
            if (status != 2 && status != 3)
                continue;
            QVariant taken;
            if (!takeJob(m_fileCheck, idText(entry.value(QStringLiteral("id"))), &taken))
                continue;
            const QVariantMap userData = taken.toMap();
            // A job whose user data is not a non-empty map leaves the list without being reported.
            if (!userData.isEmpty()) {
                if (qor_http* http = qor_http::getInstance())
                    emit http->sigFileAsyncCheckDoneRep(userData, QJsonDocument(entry));
            }
        }
    }
    if (isEmpty(m_fileCheck))
        emit sigSetFileCheckEnabled(false);
}
