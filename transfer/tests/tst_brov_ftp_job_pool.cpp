// BrovFtpJobPool against pyftpdlib on 127.0.0.1: jobs found by server and
// account, handed back once, closed after the idle limit, freed with the pool.

#include "brov_ftp_job.h"
#include "brov_ftp_job_pool.h"
#include "ftp_server_peer.h"
#include "ftp_testing.h"

#include <QtTest>

using namespace ftptest;

class TestBrovFtpJobPool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void reusesAJobByServerAndAccount();
    void refusesJobsItCannotKeep();
    void closesIdleJobs();
    void failedLoginLeavesTheJobWithTheCaller();

private:
    QTemporaryDir m_dir;
    PyFtpServer m_server;
};

void TestBrovFtpJobPool::initTestCase()
{
    QVERIFY(m_dir.isValid());
    PyFtpServer::Options options;
    options.root = m_dir.path();
    options.user = "render";
    options.password = "s3cret";
    QVERIFY2(m_server.Start(options), qPrintable(m_server.Error()));
    FtpJob::SetControlPortForTest(m_server.Port());
}

void TestBrovFtpJobPool::cleanupTestCase()
{
    FtpJob::SetControlPortForTest(0);
}

void TestBrovFtpJobPool::reusesAJobByServerAndAccount()
{
    LogCapture log;
    BrovFtpJobPool pool;
    const BrovTransConfig config = FtpConfig("render", "s3cret");

    FtpJob* job = nullptr;
    QVERIFY(pool.FindJob(job, config));
    QVERIFY(job);
    QCOMPARE(CountLines(log, "new job."), 1);
    QVERIFY(pool.ReturnJob(job));
    QCOMPARE(pool.JobCount(), 1);

    // Same server and account: the pooled job, without a new log-in.
    FtpJob* again = nullptr;
    QVERIFY(pool.FindJob(again, config));
    QCOMPARE(again, job);
    QCOMPARE(pool.JobCount(), 0);
    QCOMPARE(CountLines(log, "find job. isValid:1"), 1);
    QCOMPARE(CountLines(log, "start LaunchLogin()"), 1);
    QVERIFY(pool.ReturnJob(again));

    // Another password is another account: a new job, the pooled one stays.
    FtpJob* other = nullptr;
    QVERIFY(!pool.FindJob(other, FtpConfig("render", "wrong")));
    QVERIFY(other && other != job);
    QCOMPARE(pool.JobCount(), 1);
    other->Release();
    // The pool's destructor closes and frees the pooled job.
}

void TestBrovFtpJobPool::refusesJobsItCannotKeep()
{
    BrovFtpJobPool pool;
    FtpJob* job = nullptr;
    QVERIFY(pool.FindJob(job, FtpConfig("render", "s3cret")));
    QVERIFY(pool.ReturnJob(job));
    QVERIFY(!pool.ReturnJob(job));
    QVERIFY(!pool.ReturnJob(nullptr));
    QCOMPARE(pool.JobCount(), 1);

    auto* fresh = new FtpJob();
    QVERIFY(!pool.ReturnJob(fresh)); // not logged in
    QCOMPARE(pool.JobCount(), 1);
    fresh->Release();
}

void TestBrovFtpJobPool::closesIdleJobs()
{
    LogCapture log;
    BrovPoolBase::SetIdleIntervalForTest(300);
    BrovFtpJobPool pool;
    BrovPoolBase::SetIdleIntervalForTest(15000);
    FtpJob* job = nullptr;
    QVERIFY(pool.FindJob(job, FtpConfig("render", "s3cret")));
    QVERIFY(pool.ReturnJob(job));
    QTRY_COMPARE_WITH_TIMEOUT(pool.JobCount(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(CountLines(log, "Ftp job timeout! Job Name="), 1, 5000);
}

void TestBrovFtpJobPool::failedLoginLeavesTheJobWithTheCaller()
{
    BrovFtpJobPool pool;
    FtpJob* job = nullptr;
    QVERIFY(!pool.FindJob(job, FtpConfig("render", "nope")));
    QVERIFY(job);
    QVERIFY(!job->isValid());
    QVERIFY(!pool.ReturnJob(job));
    QCOMPARE(pool.JobCount(), 0);
    // The same job can log in again with the right password.
    QVERIFY(pool.FindJob(job, FtpConfig("render", "s3cret")));
    QVERIFY(pool.ReturnJob(job));
}

QTEST_GUILESS_MAIN(TestBrovFtpJobPool)
#include "tst_brov_ftp_job_pool.moc"
