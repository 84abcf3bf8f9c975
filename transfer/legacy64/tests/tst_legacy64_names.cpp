// The 64-bit build: names by its UDT request (against tools/brov_server) and
// its pooled FASP request (the FASP kit stand-in), in both directions. No
// component of a task's folders, local or remote, may hold a control
// character: the task fails naming the entry before anything is sent, and a
// folder upload leaves out (and names) a folder of such a name.

#include "brov_aspera_job_pool.h"
#include "brov_c.h"
#include "brov_c_p.h"
#include "legacy64_test_support.h"

#include <brov_test_support.h>
#include <fasp_manager.h>

#include <QtTest>

using namespace l64test;

namespace {

const struct
{
    const char* tag;
    QString name;
} kControlNames[] = {{"CR LF", QStringLiteral("x\r\nDELE y\r\nNOOP ")}, {"TAB", QStringLiteral("a\tb")},
    {"U+0085", QStringLiteral("a") + QChar(0x85) + QStringLiteral("b")}};

} // namespace

class TestLegacy64Names : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_props;
    QString m_log;
    BrovTest::ServerProcess m_server;

    // A task of that method (TM_BROV or TM_ASPERA), no retries.
    BrovTransTask Task(int method, BROVCMDTYPE type, const QString& name, const QString& local, const QString& remote)
    {
        const bool up = type == CT_UPLOAD || type == CT_UPLOADDIR;
        BrovTransTask task = MakeTask(type, name, up ? local : remote, up ? remote : local);
        task.config.appKey = "render";
        task.config.UserPath = "/user";
        task.config.retryNum = 0;
        task.config.brovConfig.host = "127.0.0.1";
        task.config.brovConfig.port = QString::number(m_server.port());
        task.config.uploadMethod = TransferMethod(method);
        task.config.downloadMethod = TransferMethod(method);
        task.config.asperaSettings.strHost = "127.0.0.1";
        task.config.asperaSettings.strPort = "33001";
        task.config.asperaSettings.strUser = "alice";
        return task;
    }
    // Where the peer of a method keeps a remote path.
    QString OnDisk(int method, const QString& remote) const
    {
        return m_dir.filePath(method == TM_BROV ? "mount/farm/user" : "fasp/user") + remote;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_log = m_dir.filePath("client.log");
        m_props = WriteLogProperties(m_dir.path(), m_log);
        QVERIFY(m_server.start({"--address", "127.0.0.1", "--mount", m_dir.filePath("mount"), "--app", "render:farm"}));
        QVERIFY(QDir().mkpath(m_dir.filePath("fasp")));
        fasp_standin::SetRemoteRoot(m_dir.filePath("fasp"));
        AsperaJobCallBack::SetWaitTimeoutsForTest(60000, 120000);
    }

    void init() { QFile::remove(m_log); }

    void cleanup() { Aspera::FaspManager::Manager::Destroy(); }

    void everyComponentKeepsTheRule_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("remoteFolder"); // else the local folder holds the name
        QTest::addColumn<QString>("control");
        for (const int method : {int(TM_BROV), int(TM_ASPERA)}) {
            for (const int type : {int(CT_UPLOAD), int(CT_DOWNLOAD)}) {
                for (const bool remoteFolder : {true, false}) {
                    for (const auto& c : kControlNames) {
                        QTest::newRow(qPrintable(QStringLiteral("%1 %2, %3 folder, %4")
                                                     .arg(method == TM_BROV ? "udt" : "fasp")
                                                     .arg(type == CT_UPLOAD ? "upload" : "download")
                                                     .arg(remoteFolder ? "remote" : "local")
                                                     .arg(QLatin1String(c.tag))))
                            << method << type << remoteFolder << c.name;
                    }
                }
            }
        }
    }

    // The task fails naming the folder (this build's records carry no
    // reason: the log has it); nothing of it reaches either side.
    void everyComponentKeepsTheRule()
    {
        QFETCH(int, method);
        QFETCH(int, type);
        QFETCH(bool, remoteFolder);
        QFETCH(QString, control);
        const bool upload = type == CT_UPLOAD;
        const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').replace(',', '_');
        const QString remote = "/" + row + (remoteFolder ? "/" + control : QString());
        const QString local = m_dir.filePath(row + "/local") + (remoteFolder ? QString() : "/" + control);
        const QString name = "scene.bin";
        QVERIFY(WriteFile((upload ? local : OnDisk(method, remote)) + "/" + name, "scene"));
        const int serverLines = m_server.output().count(QLatin1Char('\n'));
        {
            Host host(true, m_props);
            host.client.BuildTransferTask(Task(method, BROVCMDTYPE(type), name, local, remote));
            QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty() || !host.finished.isEmpty(), 30000);
            QVERIFY2(host.finished.isEmpty(), "a task with a control character in a folder's name was carried out");
        }
        if (method == TM_BROV) {
            // Refused before the server was asked: it saw no task.
            const QStringList lines = m_server.output().split(QLatin1Char('\n')).mid(serverLines);
            QVERIFY2(lines.filter(QStringLiteral("task connection=")).isEmpty(), qPrintable(lines.join('\n')));
        } else {
            const QString refusal = BROV::BrovBase::printable(control)
                + (upload ? " is not sent: its name holds a control character"
                          : " is not fetched: its name holds a control character");
            QVERIFY2(ReadAll(m_log).contains(refusal), qPrintable(ReadAll(m_log)));
        }
        QVERIFY(!QFileInfo::exists((upload ? OnDisk(method, remote) : local) + "/" + name));
    }

    void folderUploadLeavesOutAControlNamedFolder_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("control");
        for (const int method : {int(TM_BROV), int(TM_ASPERA)}) {
            for (const auto& c : kControlNames)
                QTest::newRow(
                    qPrintable(QStringLiteral("%1, %2").arg(method == TM_BROV ? "udt" : "fasp", QLatin1String(c.tag))))
                    << method << c.name;
        }
    }

    // The folder is a failed entry naming it, not walked into; its
    // neighbours go up.
    void folderUploadLeavesOutAControlNamedFolder()
    {
        QFETCH(int, method);
        QFETCH(QString, control);
        const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').replace(',', '_');
        const QString top = m_dir.filePath(row + "/top");
        QVERIFY(WriteFile(top + "/ok.bin", "ok"));
        QVERIFY(WriteFile(top + "/" + control + "/inner.bin", "inner"));
        const QString remote = "/" + row;
        {
            Host host(true, m_props);
            host.client.BuildTransferTask(Task(method, CT_UPLOADDIR, QString(), top, remote));
            QTRY_VERIFY_WITH_TIMEOUT(host.failed.size() == 1 && host.finished.size() == 2, 30000);
        }
        QVERIFY2(ReadAll(m_log).contains(BROV::BrovBase::printable(control) + ": its name holds a control character"),
            qPrintable(ReadAll(m_log)));
        QCOMPARE(ReadAll(OnDisk(method, remote) + "/top/ok.bin"), QString("ok"));
        QVERIFY(QDir(OnDisk(method, remote) + "/top").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    }

    void remoteNamesAreSentAsTheyAre_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("folder"); // else a single upload of the name
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("victim"); // another job's file, where the name would climb to
        for (const int method : {int(TM_BROV), int(TM_ASPERA)}) {
            const QString tag = method == TM_BROV ? "udt" : "fasp";
            QTest::newRow(qPrintable(tag + ", folder entry climbing by backslashes"))
                << method << true << QStringLiteral("..\\..\\..\\x") << "x/f.txt";
            QTest::newRow(qPrintable(tag + ", file named with a backslash"))
                << method << false << QStringLiteral("tex\\wood.png") << "a/tex/wood.png";
            QTest::newRow(qPrintable(tag + ", file climbing by a backslash"))
                << method << false << QStringLiteral("..\\x") << "x";
        }
    }

    // A name that is not sent as it is fails naming it before anything is
    // asked of the server; the rest of its folder goes, and no other job's
    // file is touched.
    void remoteNamesAreSentAsTheyAre()
    {
        QFETCH(int, method);
        QFETCH(bool, folder);
        QFETCH(QString, name);
        QFETCH(QString, victim);
        const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').replace(',', '_');
        const QString storage = OnDisk(method, "/" + row);
        QVERIFY(WriteFile(storage + "/" + victim, "another job's"));
        const QString local = m_dir.filePath(row + "/local");
        const int serverLines = m_server.output().count(QLatin1Char('\n'));
        {
            Host host(true, m_props);
            if (folder) {
                QVERIFY(WriteFile(local + "/proj/" + name + "/f.txt", "climbed"));
                QVERIFY(WriteFile(local + "/proj/ok.bin", "ok"));
                host.client.BuildTransferTask(Task(method, CT_UPLOADDIR, QString(), local + "/proj", "/" + row + "/a/b"));
                QTRY_VERIFY_WITH_TIMEOUT(host.failed.size() == 1 && host.finished.size() == 2, 30000);
            } else {
                QVERIFY(WriteFile(local + "/" + name, "climbed"));
                host.client.BuildTransferTask(Task(method, CT_UPLOAD, name, local, "/" + row + "/a"));
                QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty() || !host.finished.isEmpty(), 30000);
                QVERIFY(host.finished.isEmpty());
                // Refused before the server was asked: it saw no task.
                const QStringList lines = m_server.output().split(QLatin1Char('\n')).mid(serverLines);
                QVERIFY2(lines.filter(QStringLiteral("task connection=")).isEmpty(), qPrintable(lines.join('\n')));
            }
            QVERIFY(host.retried.isEmpty());
        }
        QVERIFY2(ReadAll(m_log).contains(name + " is not sent: its name holds a backslash")
                || ReadAll(m_log).contains(name + ": its name holds a backslash"),
            qPrintable(ReadAll(m_log)));
        QCOMPARE(ReadAll(storage + "/" + victim), QString("another job's"));
        if (folder)
            QCOMPARE(ReadAll(storage + "/a/b/proj/ok.bin"), QString("ok"));
        QVERIFY(!QFileInfo::exists(storage + "/a/b/proj/" + name));
        QVERIFY(!QFileInfo::exists(storage + "/a/" + name));
    }

    void longNamesMoveBothWays_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        // 240 bytes, and 253 (83 characters of three bytes and ".bin").
        const QString ascii = QString(236, QLatin1Char('a')) + ".bin";
        const QString cjk = QString(83, QChar(0x573A)) + ".bin";
        for (const int method : {int(TM_BROV), int(TM_ASPERA)}) {
            for (const int type : {int(CT_UPLOAD), int(CT_DOWNLOAD)}) {
                for (const QString& name : {ascii, cjk})
                    QTest::newRow(qPrintable(QStringLiteral("%1 %2, %3 bytes")
                                                 .arg(method == TM_BROV ? "udt" : "fasp")
                                                 .arg(type == CT_UPLOAD ? "upload" : "download")
                                                 .arg(name.toUtf8().size())))
                        << method << type << name;
            }
        }
    }

    // The partial file's name fits the file system's limit: the file arrives
    // whole, and nothing is left beside it.
    void longNamesMoveBothWays()
    {
        QFETCH(int, method);
        QFETCH(int, type);
        QFETCH(QString, name);
        const bool upload = type == CT_UPLOAD;
        const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').replace(',', '_');
        const QString remote = "/" + row;
        const QString local = m_dir.filePath(row + "/local");
        const QByteArray data = QByteArray("long name ").repeated(30000);
        QVERIFY(WriteFile((upload ? local : OnDisk(method, remote)) + "/" + name, data));
        {
            Host host(true, m_props);
            host.client.BuildTransferTask(Task(method, BROVCMDTYPE(type), name, local, remote));
            QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty() || !host.finished.isEmpty(), 30000);
            QVERIFY(host.failed.isEmpty());
        }
        const QString receiving = upload ? OnDisk(method, remote) : local;
        QCOMPARE(ReadAll(receiving + "/" + name).toUtf8(), data);
        QCOMPARE(QDir(receiving).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{name});
    }

    void oneWriterPerLocalName_data()
    {
        QTest::addColumn<int>("first"); // slowed down, so that it is under way when the second comes
        QTest::newRow("udt, then fasp") << int(TM_BROV);
        QTest::newRow("fasp, then udt") << int(TM_ASPERA);
    }

    // Two downloads of one local name by different methods: while the first
    // writes it, the second is held (it fails, or waits for the first
    // without writing), and the first ends with the file whole.
    void oneWriterPerLocalName()
    {
        QFETCH(int, first);
        const int second = first == TM_BROV ? TM_ASPERA : TM_BROV;
        const int rate = 512 * 1024;
        const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').replace(',', '_');
        const QString remote = "/" + row;
        const QString local = m_dir.filePath(row + "/local");
        const QString name = "shared.bin";
        const QByteArray data = QByteArray("one writer ").repeated(300000);
        // The second from a folder of its own: the client takes it for
        // another task, not the first again.
        const QString otherRemote = remote + "-second";
        QVERIFY(WriteFile(OnDisk(first, remote) + "/" + name, data));
        QVERIFY(WriteFile(OnDisk(second, otherRemote) + "/" + name, data));

        BrovTest::ServerProcess slowUdt;
        BrovTransTask slow = Task(first, CT_DOWNLOAD, name, local, remote);
        if (first == TM_BROV) {
            QVERIFY(slowUdt.start({"--address", "127.0.0.1", "--mount", m_dir.filePath("mount"), "--app",
                "render:farm", "--max-bandwidth", QString::number(rate)}));
            slow.config.brovConfig.port = QString::number(slowUdt.port());
        } else {
            slow.config.asperaSettings.nRemoteTargetRate = rate / 1024;
        }
        // One client with room for both (this build's clients share their
        // FASP manager: one process runs one).
        Host host(true, m_props);
        host.client.SetMaxConcurrence(CT_DOWNLOAD, 2);
        host.client.BuildTransferTask(slow);
        QTRY_VERIFY_WITH_TIMEOUT(BrovTest::bytesArrived(local, name) >= 64 * 1024 || !host.failed.isEmpty(), 30000);
        QVERIFY(host.failed.isEmpty() && host.finished.isEmpty());
        host.client.BuildTransferTask(Task(second, CT_DOWNLOAD, name, local, otherRemote));
        QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty() || !host.finished.isEmpty(), 30000);
        QVERIFY2(host.finished.isEmpty() || host.finished.first().config.downloadMethod == TransferMethod(first),
            "two downloads wrote one local name at once");
        QTRY_VERIFY_WITH_TIMEOUT(host.failed.size() + host.finished.size() == 2, 150000);
        QVERIFY2(host.finished.size() >= 1 && host.finished.first().config.downloadMethod == TransferMethod(first),
            "two downloads wrote one local name at once");
        QCOMPARE(ReadAll(local + "/" + name).toUtf8(), data);
    }
};

QTEST_GUILESS_MAIN(TestLegacy64Names)
#include "tst_legacy64_names.moc"
