// The test kit's own helpers that can end other processes.

#include "peer_process.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestPeerProcess : public QObject
{
    Q_OBJECT
private slots:
    // A helper whose finds are killed must find only what runs below its
    // folder: never every process, never a sibling sharing a prefix.
    void processesBelowAFolderOnly()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString mine = root.filePath("app3");
        const QString sibling = root.filePath("app30");
        QVERIFY(QDir().mkpath(mine) && QDir().mkpath(sibling));
        QProcess inMine;
        inMine.setWorkingDirectory(mine);
        inMine.start("sleep", {"60"});
        QProcess inSibling;
        inSibling.setWorkingDirectory(sibling);
        inSibling.start("sleep", {"60"});
        QVERIFY(inMine.waitForStarted() && inSibling.waitForStarted());

        const QMap<qint64, QString> found = ProcessesBelow(mine);
        QVERIFY(found.contains(inMine.processId()));
        QVERIFY(!found.contains(inSibling.processId()));
        for (const QString& none : {QString(), QStringLiteral("app3"), QStringLiteral("/")})
            QVERIFY2(ProcessesBelow(none).isEmpty(), qPrintable(none));
        inMine.kill();
        inSibling.kill();
        inMine.waitForFinished();
        inSibling.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestPeerProcess)
#include "tst_peer_process.moc"
