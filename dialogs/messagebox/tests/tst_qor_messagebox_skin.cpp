// The title bar's bottom line follows qor.skin/current of the client settings
// file "data/qor_default.ini" below the program's folder. Each row copies the
// probe program into a folder of its own with its own settings file, so that
// no test writes below the shared binary folder.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class tst_qor_messagebox_skin : public QObject
{
    Q_OBJECT

private slots:
    void titleLine_data();
    void titleLine();
};

void tst_qor_messagebox_skin::titleLine_data()
{
    QTest::addColumn<QByteArray>("settings"); // empty: no settings file
    QTest::addColumn<QString>("colour");
    QTest::newRow("blue") << QByteArray("[qor.skin]\ncurrent=blue\n") << "#00a5eb";
    QTest::newRow("another skin") << QByteArray("[qor.skin]\ncurrent=black\n") << "#4c4c4c";
    QTest::newRow("other case") << QByteArray("[qor.skin]\ncurrent=Blue\n") << "#4c4c4c";
    QTest::newRow("no key") << QByteArray("[qor.general]\nlanguage=en\n") << "#4c4c4c";
    QTest::newRow("no file") << QByteArray() << "#4c4c4c";
}

void tst_qor_messagebox_skin::titleLine()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, colour);

    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QString probe = app.filePath("qor_messagebox_skin_probe");
    QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/qor_messagebox_skin_probe", probe));
    if (!settings.isEmpty()) {
        QVERIFY(QDir(app.path()).mkpath("data"));
        QFile ini(app.filePath("data/qor_default.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(settings);
    }

    QProcess run;
    run.start(probe, QStringList());
    QVERIFY(run.waitForFinished(20000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(run.readAllStandardOutput()).split('\n');
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines.at(0), QStringLiteral("QGroupBox#groupBox_Title{border:none;border-bottom:1px solid %1;}")
                              .arg(colour));
    QCOMPARE(lines.at(1), colour);
}

QTEST_GUILESS_MAIN(tst_qor_messagebox_skin)
#include "tst_qor_messagebox_skin.moc"
