/*
 * One entry of a remote directory listing: a name, Unix-style permission bits, owner and group,
 * size, modification and read times, and type and access flags. All data sits behind a private
 * pointer that stays null until the first setter runs, which is how isValid tells an empty entry
 * from a filled one. The copy operations give each copy its own data instead of sharing it. The
 * static comparers order two entries by name, modification time or size, for sorting listings.
 */
#ifndef QURLINFO_H
#define QURLINFO_H

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QUrl>

#include <memory>

class QUrlInfoPrivate;

// One entry of a remote directory listing. A default-constructed entry is
// invalid (holds no data); the first setter creates the data, which then
// belongs to this entry alone: copies never share it.
class QUrlInfo
{
public:
    // Octal Unix mode bits, combined with OR in permissions(): rw-r--r-- is ReadOwner | WriteOwner
    // | ReadGroup | ReadOther = 0644, and ExeOther is 1.
    enum PermissionSpec {
        ReadOwner = 0400,
        WriteOwner = 0200,
        ExeOwner = 0100,
        ReadGroup = 040,
        WriteGroup = 020,
        ExeGroup = 010,
        ReadOther = 04,
        WriteOther = 02,
        ExeOther = 01
    };

    QUrlInfo();
    // Declared explicitly because the unique_ptr member cannot be copied; copying here must give
    // the new entry its own data.
    QUrlInfo(const QUrlInfo& other);
    QUrlInfo(const QString& name, int permissions, const QString& owner, const QString& group, qint64 size,
        const QDateTime& lastModified, const QDateTime& lastRead, bool isDir, bool isFile, bool isSymLink,
        bool isWritable, bool isReadable, bool isExecutable);
    QUrlInfo(const QUrl& url, int permissions, const QString& owner, const QString& group, qint64 size,
        const QDateTime& lastModified, const QDateTime& lastRead, bool isDir, bool isFile, bool isSymLink,
        bool isWritable, bool isReadable, bool isExecutable);
    QUrlInfo& operator=(const QUrlInfo& other);
    // Virtual, like most of the setters, so that a subclass can replace the setters and be
    // destroyed through a QUrlInfo pointer.
    virtual ~QUrlInfo();

    virtual void setName(const QString& name);
    virtual void setDir(bool b);
    virtual void setFile(bool b);
    virtual void setSymLink(bool b);
    virtual void setOwner(const QString& s);
    virtual void setGroup(const QString& s);
    virtual void setSize(qint64 size);
    virtual void setWritable(bool b);
    virtual void setReadable(bool b);
    virtual void setPermissions(int p);
    virtual void setLastModified(const QDateTime& dt);
    void setLastRead(const QDateTime& dt);

    bool isValid() const;

    QString name() const;
    int permissions() const;
    QString owner() const;
    QString group() const;
    qint64 size() const;
    QDateTime lastModified() const;
    QDateTime lastRead() const;
    bool isDir() const;
    bool isFile() const;
    bool isSymLink() const;
    bool isWritable() const;
    bool isReadable() const;
    bool isExecutable() const;

    // sortBy: 0 name, 1 modification time, 2 size.
    static bool greaterThan(const QUrlInfo& i1, const QUrlInfo& i2, int sortBy);
    // sortBy uses the same codes as greaterThan: 0 name, 1 modification time, 2 size.
    static bool lessThan(const QUrlInfo& i1, const QUrlInfo& i2, int sortBy);
    static bool equal(const QUrlInfo& i1, const QUrlInfo& i2, int sortBy);

    bool operator==(const QUrlInfo& i) const;
    bool operator!=(const QUrlInfo& i) const { return !operator==(i); }

private:
    // Null for an invalid entry; owned by this entry alone and freed with it.
    std::unique_ptr<QUrlInfoPrivate> d;
    QUrlInfoPrivate* data();
};

Q_DECLARE_METATYPE(QUrlInfo)

#endif // QURLINFO_H
