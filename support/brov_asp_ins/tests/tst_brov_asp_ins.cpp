// The FASP wrapper over the kit stand-in: the per-session template, and the
// kit's events of a real job turned into the callback object's signals.

#include "brov_asp_ins.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <queued_signal_spy.h>

using namespace Aspera::FaspManager;

class TestBrovAspIns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void templatePerSession();
    void jobEventsBecomeSignals();

private:
    QTemporaryDir m_dir;
};

void TestBrovAspIns::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The kit is pointed at an empty file named ascp in the temporary folder, and remote paths are
    // rooted in a folder there too.
    QFile ascp(m_dir.filePath("ascp"));
    QVERIFY(ascp.open(QIODevice::WriteOnly));
    ascp.close();
    SetAscpPath(m_dir.filePath("ascp").toUtf8().constData());
    QVERIFY(QDir().mkpath(m_dir.filePath("remote")));
    fasp_standin::SetRemoteRoot(m_dir.filePath("remote"));
}

void TestBrovAspIns::cleanupTestCase()
{
    // Tears down the manager singleton that the tests obtained through GetManagerInstance.
    Manager::Destroy();
}

void TestBrovAspIns::templatePerSession()
{
    brov_asp_ins* ins = brov_asp_ins::Instance();
    XferParams* a = ins->GetAspXferParamsInstance("a");
    // The same id gives back the same template object; another id gives a separate one.
    QCOMPARE(ins->GetAspXferParamsInstance("a"), a);
    QVERIFY(ins->GetAspXferParamsInstance("b") != a);
    QCOMPARE(a->cookie, std::string("cookie a"));
    QCOMPARE(a->tcpPort, 33001);
    QCOMPARE(a->targetRateKbps, int64_t(35840));
    QCOMPARE(a->policy, 3);
    QCOMPARE(ins->GetCallBackInstance(), ins->GetCallBackInstance());
    auto* functor = ins->GetAscpCallBackFunction(ins->GetCallBackInstance());
    // Functors are compared with the kit's Equals rather than by address.
    QVERIFY(functor->Equals(*ins->GetAscpCallBackFunction(ins->GetCallBackInstance())));
    Manager* manager = ins->GetManagerInstance();
    QCOMPARE(manager, Manager::GetInstance(false));
}

void TestBrovAspIns::jobEventsBecomeSignals()
{
    brov_asp_ins* ins = brov_asp_ins::Instance();
    AsperaCallbackClass* cb = ins->GetCallBackInstance();
    // Queued spies, because the kit emits its events from the job's thread.
    QueuedSignalSpy ready(cb, &AsperaCallbackClass::SigSessionRendy);
    QueuedSignalSpy started(cb, &AsperaCallbackClass::SigFileStarted);
    QueuedSignalSpy progress(cb, &AsperaCallbackClass::SigProgress);
    QueuedSignalSpy complete(cb, &AsperaCallbackClass::SigFileComplete);
    QueuedSignalSpy fileError(cb, &AsperaCallbackClass::SigFileError);
    QueuedSignalSpy sessionComplete(cb, &AsperaCallbackClass::SigSessionComplete);

    const QByteArray data(300000, 'z');
    QFile source(m_dir.filePath("a.bin"));
    QVERIFY(source.open(QIODevice::WriteOnly) && source.write(data) == data.size());
    source.close();

    // A copy, so changing the rate below leaves the shared template of session "job" untouched.
    XferParams params = *ins->GetAspXferParamsInstance("job");
    params.targetRateKbps = 0;
    LocalLocation local;
    RemoteLocation remote("127.0.0.1", "u", "p");
    JobOrder order(&local, &remote, &params);
    const char* raw = ins->LaunchJob(&order, ins->GetAscpCallBackFunction(cb));
    QVERIFY(raw);
    const QString jobId = QString::fromLocal8Bit(raw);

    // Waits up to 20 s for the session to start before adding files; the signal's first argument
    // must be the id LaunchJob returned.
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 20000);
    QCOMPARE(ready.at(0).at(0).toString(), jobId);
    QVERIFY(cb->isSessionReady(jobId));
    QVERIFY(!cb->isSessionReady("other"));

    Manager* manager = ins->GetManagerInstance();
    manager->AddSourcePath(jobId.toStdString(), m_dir.filePath("a.bin").toStdString(), "/up/a.bin");
    // This source does not exist, so the job reports one file error. By then the test expects the
    // first file to have completed once.
    manager->AddSourcePath(jobId.toStdString(), m_dir.filePath("missing.bin").toStdString(), "/up/m.bin");
    QTRY_COMPARE_WITH_TIMEOUT(fileError.count(), 1, 20000);
    QCOMPARE(complete.count(), 1);
    QCOMPARE(complete.at(0).at(0).toString(), jobId);
    QCOMPARE(complete.at(0).at(2).toULongLong(), quint64(data.size()));
    QVERIFY(!progress.isEmpty());
    // Arguments 3 and 4 of SigProgress are the file's bytes written and its size, so the last
    // report must show all 300000 bytes.
    QCOMPARE(progress.last().at(3).toULongLong(), quint64(data.size()));
    QCOMPARE(progress.last().at(4).toULongLong(), quint64(data.size()));
    // Both sources start, the missing one included, before it fails.
    QCOMPARE(started.count(), 2);
    // The error names the missing file's local source path.
    QCOMPARE(fileError.at(0).at(1).toString(), m_dir.filePath("missing.bin"));
    QVERIFY(fileError.at(0).at(2).toString().contains("cannot open"));

    manager->StopJob(jobId.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(sessionComplete.count(), 1, 20000);
    // After the stop event the job id has left the ready set.
    QVERIFY(!cb->isSessionReady(jobId));
}

QTEST_GUILESS_MAIN(TestBrovAspIns)
#include "tst_brov_asp_ins.moc"
