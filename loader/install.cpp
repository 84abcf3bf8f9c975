#include "install.h"

#include "update_rules.h"
#include "loader_names.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstdio>

namespace qor_loader {

namespace {

constexpr int kArchiverStartMs = 30000;
constexpr int kArchiverRunMs = 30 * 60 * 1000;
constexpr qint64 kCopyChunk = 1024 * 1024;
// Hidden and special entries are listed too: none is passed over in silence.
constexpr QDir::Filters kEveryEntry = QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

bool isInside(const QString &path, const QString &folder)
{
    return path.startsWith(folder + QLatin1Char('/'));
}

} // namespace

Install::Install(QObject *parent)
    : QObject(parent)
{
}

bool Install::failWith(FailureCode code, const QString &why)
{
    m_lastError = why;
    qDebug().noquote() << "install failed:" << why;
    emit SigInstallFailed(installFailedText(code));
    return false;
}

bool Install::runArchiver(const QStringList &arguments, QByteArray *output)
{
    const QString program = QCoreApplication::applicationDirPath() + QLatin1Char('/')
        + QLatin1String(loader_names::kArchiverProgram);
    QProcess archiver;
    archiver.setProgram(program);
    archiver.setArguments(arguments);
    archiver.setStandardInputFile(QProcess::nullDevice());
    archiver.start();
    if (!archiver.waitForStarted(kArchiverStartMs)) {
        m_lastError = QStringLiteral("cannot start %1: %2").arg(program, archiver.errorString());
        return false;
    }
    if (!archiver.waitForFinished(kArchiverRunMs)) {
        archiver.kill();
        archiver.waitForFinished(kArchiverStartMs);
        m_lastError = QStringLiteral("%1 did not end").arg(program);
        return false;
    }
    if (output)
        *output = archiver.readAllStandardOutput();
    if (archiver.exitStatus() != QProcess::NormalExit || archiver.exitCode() != 0) {
        m_lastError = QStringLiteral("%1 %2 ended with code %3: %4")
                          .arg(program, arguments.value(0))
                          .arg(archiver.exitCode())
                          .arg(QString::fromLocal8Bit(archiver.readAllStandardError().left(2000)));
        return false;
    }
    return true;
}

bool Install::packageEntriesSafe(const QByteArray &listing, QString *why)
{
    static const QRegularExpression link(QStringLiteral("(^|\\s)l[rwxsStT-]{9}(\\s|$)"));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    const QStringList lines = QString::fromUtf8(listing).split(QLatin1Char('\n'));
    for (QString line : lines) {
        line.remove(QLatin1Char('\r'));
        if (line.startsWith(QLatin1String("Path = "))) {
            const QString path = line.mid(7);
            const QStringList parts = path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
            if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\'))
                || drive.match(path).hasMatch() || parts.contains(QStringLiteral(".."))) {
                *why = QStringLiteral("entry outside the folder: %1").arg(path);
                return false;
            }
        } else if (line.startsWith(QLatin1String("Attributes = ")) && link.match(line.mid(13)).hasMatch()) {
            *why = QStringLiteral("link entry: %1").arg(line);
            return false;
        }
    }
    return true;
}

void Install::slotStartInstall(const QString &url)
{
    m_lastError.clear();
    QString error;
    const QString folder = privateDownloadFolder(&error);
    const QString name = plainFileName(url);
    if (folder.isEmpty() || name.isEmpty()) {
        failWith(kUnpackFailed, folder.isEmpty() ? error : QStringLiteral("not a plain file name: %1").arg(url));
        return;
    }
    const QString archive = folder + QLatin1Char('/') + name;

    QByteArray listing;
    if (!runArchiver({QStringLiteral("l"), QStringLiteral("-slt"), QStringLiteral("-ba"), archive}, &listing)) {
        failWith(kUnpackFailed, m_lastError);
        return;
    }
    if (!packageEntriesSafe(listing, &error)) {
        failWith(kPackageRefused, error);
        return;
    }

    // A fresh folder per install: nothing left from an earlier package mixes in.
    QTemporaryDir unpacked(folder + QStringLiteral("/unpack-XXXXXX"));
    if (!unpacked.isValid()) {
        failWith(kUnpackFailed, unpacked.errorString());
        return;
    }
    const QString out = QFileInfo(unpacked.path()).canonicalFilePath();
    if (!runArchiver({QStringLiteral("x"), archive, QStringLiteral("-o") + out, QStringLiteral("-aoa"),
                      QStringLiteral("-y"), QStringLiteral("-bd")},
                     nullptr)) {
        failWith(kUnpackFailed, m_lastError);
        return;
    }
    QDirIterator walk(out, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo entry = walk.fileInfo();
        if (entry.isSymLink() || !isInside(entry.canonicalFilePath(), out)) {
            failWith(kPackageRefused, QStringLiteral("link or outside entry: %1").arg(entry.filePath()));
            return;
        }
    }

    m_source = out + QLatin1Char('/') + QFileInfo(name).completeBaseName();
    const QFileInfo source(m_source);
    if (!source.isDir() || source.isSymLink()) {
        failWith(kUnpackFailed, QStringLiteral("no top folder %1").arg(QFileInfo(name).completeBaseName()));
        return;
    }
    m_folders = QDir(m_source).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).size();
    m_entered = 0;
    const QString target = m_targetDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_targetDir;
    if (!copyDirectoryFiles(m_source, target, true)) {
        failWith(kCopyFailed, m_lastError);
        return;
    }
    emit SigInstallProgress(100, true);
}

bool Install::copyDirectoryFiles(const QString &fromDir, const QString &toDir, bool coverFileIfExist)
{
    qDebug() << "正在安装";
    const QFileInfo target(toDir);
    if (target.isSymLink() || (target.exists() && !target.isDir())) {
        m_lastError = QStringLiteral("%1 is not a folder").arg(toDir);
        return false;
    }
    if (!target.exists() && !QDir().mkdir(target.absoluteFilePath())) {
        m_lastError = QStringLiteral("cannot create %1").arg(toDir);
        return false;
    }
    // Every entry, hidden ones too; one that cannot be copied fails the install.
    const QFileInfoList entries = QDir(fromDir).entryInfoList(kEveryEntry);
    for (const QFileInfo &entry : entries) {
        const QString to = toDir + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink()) {
            m_lastError = QStringLiteral("link %1").arg(entry.filePath());
            return false;
        }
        if (!entry.isDir() && !entry.isFile()) {
            m_lastError = QStringLiteral("neither a file nor a folder: %1").arg(entry.filePath());
            return false;
        }
        if (entry.isDir()) {
            if (fromDir == m_source && m_folders > 0) {
                ++m_entered;
                emit SigInstallProgress(int(double(m_entered) / m_folders * 100), false);
            }
            if (!copyDirectoryFiles(entry.filePath(), to, coverFileIfExist))
                return false;
            continue;
        }
        const QFileInfo old(to);
        if (!coverFileIfExist && (old.exists() || old.isSymLink())) {
            m_lastError = QStringLiteral("%1 exists").arg(to);
            return false;
        }
        // The old file stays until its complete replacement is in place.
        QFile in(entry.filePath());
        QTemporaryFile temp(toDir + QStringLiteral("/.") + entry.fileName() + QStringLiteral(".XXXXXX"));
        if (!in.open(QIODevice::ReadOnly) || !temp.open()) {
            m_lastError = QStringLiteral("cannot copy %1 to %2").arg(entry.filePath(), to);
            return false;
        }
        bool ok = true;
        while (ok && !in.atEnd()) {
            const QByteArray chunk = in.read(kCopyChunk);
            ok = !chunk.isEmpty() && temp.write(chunk) == chunk.size();
        }
        ok = ok && temp.flush() && temp.setPermissions(in.permissions());
        temp.close();
        ok = ok && temp.error() == QFileDevice::NoError;
        if (!ok || std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(to).constData()) != 0) {
            m_lastError = QStringLiteral("cannot replace %1").arg(to);
            return false; // the temporary file goes with `temp`
        }
        temp.setAutoRemove(false);
    }
    return true;
}

} // namespace qor_loader
