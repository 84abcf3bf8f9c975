#include "install.h"

#include "update_rules.h"
#include "loader_names.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "safe_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        if (m_restoreFailed) {
            m_lastError = QStringLiteral("the installation is damaged: %1").arg(m_lastError);
            qDebug().noquote() << "install failed:" << m_lastError;
            emit SigInstallBroken(installFailedText(kRestoreFailed));
            return;
        }
        failWith(kCopyFailed, m_lastError);
        return;
    }
    emit SigInstallProgress(100, true);
}

bool Install::copyDirectoryFiles(const QString &fromDir, const QString &toDir, bool coverFileIfExist)
{
    qDebug() << "正在安装";
    m_lastError.clear();
    m_restoreFailed = false;
    // Names of this copy's temporary and kept files: hidden, and found in no
    // folder the copy touches (checked while planning).
    m_token = QStringLiteral(".qor-install-");
    for (int i = 0; i < 8; ++i)
        m_token += QLatin1Char("abcdefghijklmnopqrstuvwxyz0123456789"[QRandomGenerator::system()->bounded(36)]);
    QVector<CopyStep> steps;
    if (!planCopy(fromDir, toDir, coverFileIfExist, steps))
        return false;
    QVector<CopyStep> done;
    if (applyCopy(steps, done)) {
        dropKeptFiles(done);
        return true;
    }
    const QString cause = m_lastError;
    QString unrestored;
    if (!restore(done, &unrestored)) {
        m_restoreFailed = true;
        m_lastError = QStringLiteral("%1; not restored: %2").arg(cause, unrestored);
    }
    return false;
}

bool Install::planCopy(const QString &fromDir, const QString &toDir, bool coverFileIfExist, QVector<CopyStep> &steps)
{
    struct stat target {};
    const bool there = ::lstat(QFile::encodeName(toDir).constData(), &target) == 0;
    if (there && !S_ISDIR(target.st_mode)) {
        m_lastError = QStringLiteral("%1 is not a folder").arg(toDir);
        return false;
    }
    if (!there) {
        if (errno != ENOENT) {
            m_lastError = QStringLiteral("%1: %2").arg(toDir, SafeFile::errorText(errno));
            return false;
        }
        steps.append({CopyStep::MakeFolder, QString(), QFileInfo(toDir).absoluteFilePath(), QString(), 0});
    }
    return planEntries(fromDir, QFileInfo(toDir).absoluteFilePath(), there, coverFileIfExist, steps);
}

bool Install::planEntries(const QString &fromDir, const QString &toDir, bool targetThere, bool coverFileIfExist,
                          QVector<CopyStep> &steps)
{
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
        struct stat old {};
        bool exists = false;
        if (targetThere) {
            exists = ::lstat(QFile::encodeName(to).constData(), &old) == 0;
            if (!exists && errno != ENOENT) {
                m_lastError = QStringLiteral("%1: %2").arg(to, SafeFile::errorText(errno));
                return false;
            }
        }
        if (entry.isDir()) {
            if (fromDir == m_source && m_folders > 0)
                steps.append({CopyStep::EnterTopFolder, QString(), QString(), QString(), 0});
            // A link to a folder is no folder of the installation: never followed.
            if (exists && !S_ISDIR(old.st_mode)) {
                m_lastError = QStringLiteral("%1 is not a folder").arg(to);
                return false;
            }
            if (!exists)
                steps.append({CopyStep::MakeFolder, QString(), to, QString(), 0});
            if (!planEntries(entry.filePath(), to, exists, coverFileIfExist, steps))
                return false;
            continue;
        }
        if (exists && S_ISDIR(old.st_mode)) {
            m_lastError = QStringLiteral("%1 is a folder").arg(to);
            return false;
        }
        if (exists && !coverFileIfExist) {
            m_lastError = QStringLiteral("%1 exists").arg(to);
            return false;
        }
        const int index = steps.size();
        if (targetThere) {
            for (const QString &name : {tempName(index), keptName(index)}) {
                struct stat taken {};
                if (::lstat(QFile::encodeName(toDir + QLatin1Char('/') + name).constData(), &taken) == 0) {
                    m_lastError = QStringLiteral("%1/%2 is in the way").arg(toDir, name);
                    return false;
                }
            }
        }
        steps.append({CopyStep::CopyFile, entry.filePath(), toDir, entry.fileName(), 0});
    }
    return true;
}

QString Install::tempName(int step) const
{
    return m_token + QStringLiteral("-new-%1").arg(step);
}

QString Install::keptName(int step) const
{
    return m_token + QStringLiteral("-old-%1").arg(step);
}

bool Install::applyCopy(const QVector<CopyStep> &steps, QVector<CopyStep> &done)
{
    for (int i = 0; i < steps.size(); ++i) {
        CopyStep step = steps.at(i);
        switch (step.kind) {
        case CopyStep::EnterTopFolder:
            ++m_entered;
            emit SigInstallProgress(int(double(m_entered) / m_folders * 100), false);
            break;
        case CopyStep::MakeFolder:
            if (::mkdir(QFile::encodeName(step.folder).constData(), 0777) != 0) {
                m_lastError = QStringLiteral("cannot create %1: %2").arg(step.folder, SafeFile::errorText(errno));
                return false;
            }
            done.append(step);
            break;
        case CopyStep::CopyFile:
            step.index = i;
            if (!copyFile(step, done))
                return false;
            break;
        }
    }
    return true;
}

bool Install::copyFile(const CopyStep &step, QVector<CopyStep> &done)
{
    const QString to = step.folder + QLatin1Char('/') + step.name;
    QString why;
    const int in = SafeFile::openPath(step.source, O_RDONLY, &why);
    struct stat source {};
    if (in < 0 || ::fstat(in, &source) != 0) {
        m_lastError = QStringLiteral("cannot read %1: %2").arg(step.source, in < 0 ? why : SafeFile::errorText(errno));
        if (in >= 0)
            ::close(in);
        return false;
    }
    // The old file stays until its complete replacement is in place, and
    // then is kept aside until the whole copy has gone through.
    SafeFile::Replacement out(to, tempName(step.index));
    bool ok = out.open(0600) && ::fchmod(out.handle(), source.st_mode & 07777) == 0;
    QByteArray buffer(int(kCopyChunk), Qt::Uninitialized);
    while (ok) {
        const ssize_t got = ::read(in, buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = SafeFile::errorText(errno);
            ok = false;
            break;
        }
        if (got == 0)
            break;
        ok = out.write(buffer.constData(), got);
    }
    ::close(in);
    bool kept = false;
    ok = ok && out.commitKeeping(keptName(step.index), &kept);
    if (!ok) {
        m_lastError = QStringLiteral("cannot replace %1: %2")
                          .arg(to, out.errorString().isEmpty() ? why : out.errorString());
        return false; // the temporary file goes with `out`
    }
    CopyStep record = step;
    record.keptOld = kept;
    done.append(record);
    return true;
}

bool Install::restore(const QVector<CopyStep> &done, QString *unrestored)
{
    QStringList failed;
    for (int i = done.size() - 1; i >= 0; --i) {
        const CopyStep &step = done.at(i);
        if (step.kind == CopyStep::MakeFolder) {
            if (::rmdir(QFile::encodeName(step.folder).constData()) != 0)
                failed << QStringLiteral("%1 (%2)").arg(step.folder, SafeFile::errorText(errno));
            continue;
        }
        QString why;
        const int folder = SafeFile::openFolder(step.folder, &why);
        bool back = folder >= 0;
        if (back && step.keptOld) {
            back = SafeFile::renameAt(folder, keptName(step.index), step.name, true, &why);
        } else if (back && ::unlinkat(folder, QFile::encodeName(step.name).constData(), 0) != 0) {
            back = false;
            why = SafeFile::errorText(errno);
        }
        if (folder >= 0)
            ::close(folder);
        if (!back)
            failed << QStringLiteral("%1/%2 (%3)").arg(step.folder, step.name, why);
    }
    *unrestored = failed.join(QStringLiteral(", "));
    return failed.isEmpty();
}

void Install::dropKeptFiles(const QVector<CopyStep> &done)
{
    for (const CopyStep &step : done) {
        if (step.kind != CopyStep::CopyFile || !step.keptOld)
            continue;
        const QByteArray kept = QFile::encodeName(step.folder + QLatin1Char('/') + keptName(step.index));
        // The installation is complete: an old file left behind is only clutter.
        if (::unlink(kept.constData()) != 0)
            qDebug().noquote() << "cannot remove" << QFile::decodeName(kept) << SafeFile::errorText(errno);
    }
}

} // namespace qor_loader
