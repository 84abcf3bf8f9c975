// The folder walk beside a tool users trust: random trees (nested folders,
// empty ones, odd names, links to a sibling, to a parent, twice to one
// folder, to nothing, two links leading to each other, FIFOs, sockets) are
// uploaded by brov_host by every method and fetched back over UDT; what
// arrives must be what `cp -rL` makes of the same tree, and every entry cp
// refuses or cannot copy as a file must be a "failed:" line naming it.
//
// A file that cannot be read is left out of the trees: the tests run as
// root, whom no mode keeps from reading, and a file that fails to read on
// every read (a broken disk) is not something a test can plant.
//
// A few trees a run, each from a seed printed when a tree fails;
// BROV_HOST_ORACLE_SEED runs one seed again.
#include <brov_test_support.h>
#include <ftppeers.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTrees = 3;

// Names as projects hold them: spaces, Unicode, shell and URL characters,
// hidden ones. Names the system refuses by its own rule (control
// characters, a backslash) have tests of their own.
const char* const kNames[] = {"a", "shot 01", "Ärger", "tex#1", "50%", "it's", "-dash", ".hidden", "x&y", "日本",
    "[b]", "a=b", "long_name_of_a_texture_library_folder"};

struct Tree
{
    QStringList links; // kept for the failure's text: path -> target
};

class Builder
{
public:
    Builder(const QString& root, quint64 seed)
        : m_root(root)
        , m_random(seed)
    { }

    bool build(Tree& tree)
    {
        if (!QDir().mkpath(m_root))
            return false;
        QStringList folders{QString()};
        QStringList files;
        // Folders and files first, links between them after.
        const int count = 4 + int(m_random.bounded(8));
        for (int i = 0; i < count; ++i) {
            const QString parent = folders.at(int(m_random.bounded(folders.size())));
            const QString path = join(parent, name(i));
            if (m_random.bounded(3) == 0) {
                if (!QDir().mkpath(m_root + '/' + path))
                    return false;
                if (parent.count('/') < 2)
                    folders << path;
            } else {
                if (!BrovTest::writeRandomFile(m_root + '/' + path, qint64(m_random.bounded(3000)), m_random.generate()))
                    return false;
                files << path;
            }
        }
        const int links = 2 + int(m_random.bounded(5));
        for (int i = 0; i < links; ++i) {
            const QString parent = folders.at(int(m_random.bounded(folders.size())));
            const QString path = join(parent, name(100 + i));
            QString target;
            switch (m_random.bounded(7)) {
            case 0: // a sibling file or folder
            case 1: { // (two links to one folder come from two draws)
                const QStringList& pool = m_random.bounded(2) == 0 || files.isEmpty() ? folders : files;
                const QString to = pool.at(int(m_random.bounded(pool.size())));
                target = relative(parent, to);
                break;
            }
            case 2: // a folder above: a loop
                target = parent.isEmpty() ? QStringLiteral(".") : QStringLiteral("..");
                break;
            case 3:
                target = QStringLiteral("/mnt/none/") + name(i);
                break;
            case 4: { // two links leading to each other
                const QString other = join(parent, name(200 + i));
                if (::symlink(QFile::encodeName(QFileInfo(path).fileName()).constData(),
                        QFile::encodeName(m_root + '/' + other).constData())
                    != 0)
                    return false;
                tree.links << other + " -> " + QFileInfo(path).fileName();
                target = QFileInfo(other).fileName();
                break;
            }
            case 5:
                if (::mknod(QFile::encodeName(m_root + '/' + path).constData(), S_IFIFO | 0644, 0) != 0)
                    return false;
                tree.links << path + " (FIFO)";
                continue;
            default:
                if (::mknod(QFile::encodeName(m_root + '/' + path).constData(), S_IFSOCK | 0644, 0) != 0)
                    return false;
                tree.links << path + " (socket)";
                continue;
            }
            if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(m_root + '/' + path).constData())
                != 0)
                return false;
            tree.links << path + " -> " + target;
        }
        return true;
    }

private:
    static QString join(const QString& parent, const QString& name)
    {
        return parent.isEmpty() ? name : parent + '/' + name;
    }
    // to, as a link in folder reaches it.
    static QString relative(const QString& folder, const QString& to)
    {
        return QDir(QStringLiteral("/r/") + folder).relativeFilePath(QStringLiteral("/r/") + to);
    }
    // A name no other entry of the tree has: an odd one and a number.
    QString name(int i)
    {
        const char* odd = kNames[m_random.bounded(int(sizeof kNames / sizeof *kNames))];
        return QString::fromUtf8(odd) + QString::number(i);
    }

    QString m_root;
    QRandomGenerator m_random;
};

// Relative path -> bytes of every regular file below root; folders and the
// entries that are neither (a FIFO, a socket cp made) apart.
struct Found
{
    QMap<QString, QByteArray> files;
    QStringList folders;
    QStringList others;
};

Found Below(const QString& root)
{
    Found found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        struct stat st
        { };
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            found.folders << rel;
        } else if (S_ISREG(st.st_mode)) {
            QFile file(path);
            found.files.insert(rel, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)"));
        } else {
            found.others << rel;
        }
    }
    found.folders.sort();
    found.others.sort();
    return found;
}

QStringList Sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

class TstBrovHostFolderOracle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void beside_cp_data();
    void beside_cp();

private:
    struct Run
    {
        int exitCode = -1;
        QString out;
    };
    Run runHost(const QString& folder, const QStringList& arguments, const QProcessEnvironment& environment);

    QTemporaryDir m_dir;
    quint64 m_seed = 0;
    bool m_root = false;
};

void TstBrovHostFolderOracle::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    m_root = ::geteuid() == 0;
    bool given = false;
    m_seed = qEnvironmentVariable("BROV_HOST_ORACLE_SEED").toULongLong(&given);
    if (!given)
        m_seed = QRandomGenerator::global()->generate64();
}

TstBrovHostFolderOracle::Run TstBrovHostFolderOracle::runHost(
    const QString& folder, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess host;
    host.setWorkingDirectory(folder);
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Passes every 200 ms instead of 5 s.
    host.start(QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host_fast"),
        QStringList{"--pass-ms", "200", "--timeout", "120"} + arguments);
    Run run;
    if (!host.waitForStarted(10000))
        return run;
    if (!host.waitForFinished(180000)) {
        host.kill();
        host.waitForFinished(10000);
        run.out = QString::fromUtf8(host.readAllStandardOutput());
        return run;
    }
    run.exitCode = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
    run.out = QString::fromUtf8(host.readAllStandardOutput());
    return run;
}

void TstBrovHostFolderOracle::beside_cp_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("tree");
    for (const char* method : {"udt", "ftp", "aspera"}) {
        for (int tree = 0; tree < kTrees; ++tree)
            QTest::addRow("%s, tree %d", method, tree) << QString::fromLatin1(method) << tree;
    }
}

void TstBrovHostFolderOracle::beside_cp()
{
    QFETCH(QString, method);
    QFETCH(int, tree);
    const bool udt = method == QLatin1String("udt");
    const bool ftp = method == QLatin1String("ftp");
    if (ftp && !m_root)
        QSKIP("vsftpd on port 21 needs root");
    const quint64 seed = m_seed + quint64(tree);
    const QString work = m_dir.filePath(QStringLiteral("%1-%2").arg(method).arg(tree));
    const QString project = work + QStringLiteral("/local/proj");
    Tree built;
    QVERIFY(Builder(project, seed).build(built));
    QCOMPARE(::chmod(QFile::encodeName(work).constData(), 0755), 0);
    // Shown on failure: the seed runs the tree again.
    const QString about = QStringLiteral("seed %1 (BROV_HOST_ORACLE_SEED=%2 runs it as tree 0); links: %3")
                              .arg(seed)
                              .arg(seed)
                              .arg(built.links.join(QStringLiteral("; ")));

    // The oracle.
    QProcess cp;
    cp.setProcessChannelMode(QProcess::SeparateChannels);
    // Names in its messages as they are, not escaped for a shell.
    QProcessEnvironment cpEnvironment = QProcessEnvironment::systemEnvironment();
    cpEnvironment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    cp.setProcessEnvironment(cpEnvironment);
    cp.start(QStringLiteral("cp"), {"-rL", project, work + QStringLiteral("/cp")});
    QVERIFY(cp.waitForFinished(60000));
    const QString cpErrors = QString::fromUtf8(cp.readAllStandardError());
    const Found expected = Below(work + QStringLiteral("/cp"));
    QStringList refused = expected.others; // made by cp as what they are, sent by no method
    // "cp: cannot stat 'path': why": the path in double quotes when it holds
    // a single one, or shell-quoted ('it'\''s') when it holds one beside
    // what else needs quoting.
    static const QRegularExpression cpLine(
        QStringLiteral("^\\S*cp: [^'\"\\n]*(?:((?:'[^'\\n]*'|\\\\')+)|\"([^\"\\n]*)\")(: [^\\n]*)?$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression shellPart(QStringLiteral("'([^'\\n]*)'|\\\\(')"));
    for (auto it = cpLine.globalMatch(cpErrors); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QString path = match.captured(2);
        for (auto part = shellPart.globalMatch(match.captured(1)); part.hasNext();) {
            const QRegularExpressionMatch piece = part.next();
            path += piece.captured(1) + piece.captured(2);
        }
        refused << QDir(project).relativeFilePath(path);
    }
    refused = Sorted(refused);
    QVERIFY2(cp.exitCode() == (refused.isEmpty() ? 0 : 1) || !expected.others.isEmpty(), qPrintable(cpErrors));

    // The peers.
    const QString mount = work + QStringLiteral("/mount");
    QVERIFY(QDir().mkpath(mount + QStringLiteral("/render/jobs")));
    BrovTest::ServerProcess server;
    QVERIFY(server.start({"--mount", mount, "--app", "render:render", "--log", work + QStringLiteral("/server.log")}));
    QString storage = mount + QStringLiteral("/render/jobs");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), work + QStringLiteral("/data"));
    environment.insert(QStringLiteral("BROV_HOST_FTP_PASSWORD"), QString());
    QStringList arguments{"--server", QStringLiteral("127.0.0.1:%1").arg(server.port())};
    VsftpdPeer vsftpd;
    QString remote = QStringLiteral("/jobs");
    if (ftp) {
        const QString address = freeLoopbackAddress(21);
        if (address.isEmpty())
            QSKIP("no loopback address with port 21 free");
        QVERIFY2(vsftpd.start(address, 0, 21), qPrintable(vsftpd.errorString()));
        storage = vsftpd.pubDir() + QStringLiteral("/jobs");
        QVERIFY(QDir().mkpath(storage));
        QVERIFY(vsftpd.handOver(storage));
        arguments << "--method" << "ftp" << "--ftp-host" << address;
        remote = QStringLiteral("/pub/jobs");
    } else if (!udt) {
        const QString fasp = work + QStringLiteral("/fasp");
        storage = fasp + QStringLiteral("/jobs");
        QVERIFY(QDir().mkpath(storage));
        environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), fasp);
        arguments << "--method" << "aspera";
    }

    // Up.
    const Run up = runHost(work, arguments + QStringList{"--remote", remote, "upload", project}, environment);
    const QString shown = about + QStringLiteral("\ncp said:\n") + cpErrors + QStringLiteral("\nbrov_host said:\n") + up.out;
    QStringList failed;
    static const QRegularExpression failedLine(QStringLiteral("^failed: (.*): [^:\\n]+ is not sent: [^\\n]+$"),
        QRegularExpression::MultilineOption);
    for (auto it = failedLine.globalMatch(up.out); it.hasNext();)
        failed << QDir(project).relativeFilePath(it.next().captured(1));
    QVERIFY2(Sorted(failed) == refused,
        qPrintable(QStringLiteral("failed: %1\nrefused by cp: %2\n%3")
                       .arg(Sorted(failed).join(QLatin1String(" | ")), refused.join(QLatin1String(" | ")), shown)));
    QVERIFY2(up.out.count(QRegularExpression(QStringLiteral("^failed: "), QRegularExpression::MultilineOption))
            == refused.size(),
        qPrintable(shown));
    QVERIFY2(up.exitCode == (refused.isEmpty() ? 0 : 1), qPrintable(shown));
    const Found arrived = Below(storage + QStringLiteral("/proj"));
    QVERIFY2(arrived.files.keys() == expected.files.keys(),
        qPrintable(QStringLiteral("arrived: %1\nexpected: %2\n%3")
                       .arg(arrived.files.keys().join(QLatin1Char(' ')), expected.files.keys().join(QLatin1Char(' ')),
                           shown)));
    QVERIFY2(arrived.files == expected.files, qPrintable(shown));
    // Folders, empty ones too, are made on the transfer server whatever
    // the files' method.
    const Found made = Below(mount + QStringLiteral("/render") + remote + QStringLiteral("/proj"));
    QStringList folders = made.folders;
    for (const QString& file : arrived.files.keys()) {
        for (QString folder = QFileInfo(file).path(); folder != QLatin1String("."); folder = QFileInfo(folder).path())
            folders << folder;
    }
    folders.removeDuplicates();
    QVERIFY2(Sorted(folders) == expected.folders,
        qPrintable(QStringLiteral("made: %1\nexpected: %2\n%3")
                       .arg(Sorted(folders).join(QLatin1Char(' ')), expected.folders.join(QLatin1Char(' ')), shown)));

    // Down (a folder download lists over UDT, from the transfer server's
    // storage): what arrived there comes back as it is, but for hidden
    // entries, which the server's listing leaves out by its own rule.
    if (udt) {
        static const QRegularExpression hidden(QStringLiteral("(^|/)\\."));
        Found shown = expected;
        for (const QString& file : expected.files.keys()) {
            if (hidden.match(file).hasMatch())
                shown.files.remove(file);
        }
        QStringList visible;
        for (const QString& folder : qAsConst(expected.folders)) {
            if (!hidden.match(folder).hasMatch())
                visible << folder;
        }
        const QString down = work + QStringLiteral("/down");
        QVERIFY(QDir().mkpath(down));
        const Run back = runHost(
            work, arguments + QStringList{"--remote", remote, "--local", down, "download-dir", "proj"}, environment);
        QVERIFY2(back.exitCode == 0, qPrintable(about + QStringLiteral("\n") + back.out));
        const Found fetched = Below(down + QStringLiteral("/proj"));
        QVERIFY2(fetched.files == shown.files,
            qPrintable(QStringLiteral("fetched: %1\nexpected: %2\n%3\n%4")
                           .arg(fetched.files.keys().join(QLatin1Char(' ')), shown.files.keys().join(QLatin1Char(' ')),
                               about, back.out)));
        QCOMPARE(fetched.folders, visible);
    }
    QVERIFY(server.stop());
}

QTEST_GUILESS_MAIN(TstBrovHostFolderOracle)
#include "tst_brov_host_folder_oracle.moc"
