/*
 * Holds one directory entry's name, permissions, owner, group, size, times and type flags in a
 * private object that is created only when needed. A QUrlInfo without that object is invalid, and
 * its getters give empty strings, zero, invalid times and false. Setters create the object on
 * first use through data(), so setting any one field makes an invalid entry valid, with defaults
 * for the other fields. Copies duplicate the private object, and the static comparisons order
 * entries by one key chosen with sortBy.
 */
#include "qurlinfo.h"

// These defaults apply to an entry made valid by a setter: a plain file that is readable and
// writable but not executable.
class QUrlInfoPrivate
{
public:
    QString name;
    int permissions = 0;
    QString owner;
    QString group;
    qint64 size = 0;
    QDateTime lastModified;
    QDateTime lastRead;
    bool isDir = false;
    bool isFile = true;
    bool isSymLink = false;
    bool isWritable = true;
    bool isReadable = true;
    bool isExecutable = false;
};

QUrlInfo::QUrlInfo() = default;

// Each copy owns its own private object, and copying an invalid entry gives an invalid one.
QUrlInfo::QUrlInfo(const QUrlInfo& other)
    : d(other.d ? std::make_unique<QUrlInfoPrivate>(*other.d) : nullptr)
{ }

QUrlInfo::QUrlInfo(const QString& name, int permissions, const QString& owner, const QString& group, qint64 size,
    const QDateTime& lastModified, const QDateTime& lastRead, bool isDir, bool isFile, bool isSymLink, bool isWritable,
    bool isReadable, bool isExecutable)
    : d(std::make_unique<QUrlInfoPrivate>())
{
    d->name = name;
    d->permissions = permissions;
    d->owner = owner;
    d->group = group;
    d->size = size;
    d->lastModified = lastModified;
    d->lastRead = lastRead;
    d->isDir = isDir;
    d->isFile = isFile;
    d->isSymLink = isSymLink;
    d->isWritable = isWritable;
    d->isReadable = isReadable;
    d->isExecutable = isExecutable;
}

// Only the last path segment, fully decoded, becomes the name; e.g. a URL ending in "a%20b.txt"
// gives the name "a b.txt".
QUrlInfo::QUrlInfo(const QUrl& url, int permissions, const QString& owner, const QString& group, qint64 size,
    const QDateTime& lastModified, const QDateTime& lastRead, bool isDir, bool isFile, bool isSymLink, bool isWritable,
    bool isReadable, bool isExecutable)
    : QUrlInfo(url.fileName(QUrl::FullyDecoded), permissions, owner, group, size, lastModified, lastRead, isDir, isFile,
        isSymLink, isWritable, isReadable, isExecutable)
{ }

QUrlInfo& QUrlInfo::operator=(const QUrlInfo& other)
{
    if (this == &other)
        return *this;
    // An existing private object is reused when there is one, while assigning an invalid entry
    // drops it and makes this entry invalid too.
    if (other.d) {
        if (d)
            *d = *other.d;
        else
            d = std::make_unique<QUrlInfoPrivate>(*other.d);
    } else {
        d.reset();
    }
    return *this;
}

QUrlInfo::~QUrlInfo() = default;

// Creates the private object on first use so that setters never write through null; this is what
// turns an invalid entry valid.
QUrlInfoPrivate* QUrlInfo::data()
{
    if (!d)
        d = std::make_unique<QUrlInfoPrivate>();
    return d.get();
}

void QUrlInfo::setName(const QString& name)
{
    data()->name = name;
}
void QUrlInfo::setDir(bool b)
{
    data()->isDir = b;
}
void QUrlInfo::setFile(bool b)
{
    data()->isFile = b;
}
void QUrlInfo::setSymLink(bool b)
{
    data()->isSymLink = b;
}
void QUrlInfo::setOwner(const QString& s)
{
    data()->owner = s;
}
void QUrlInfo::setGroup(const QString& s)
{
    data()->group = s;
}
void QUrlInfo::setSize(qint64 size)
{
    data()->size = size;
}
void QUrlInfo::setWritable(bool b)
{
    data()->isWritable = b;
}
void QUrlInfo::setReadable(bool b)
{
    data()->isReadable = b;
}
void QUrlInfo::setPermissions(int p)
{
    data()->permissions = p;
}
void QUrlInfo::setLastModified(const QDateTime& dt)
{
    data()->lastModified = dt;
}
void QUrlInfo::setLastRead(const QDateTime& dt)
{
    data()->lastRead = dt;
}

// Validity only means a private object exists, not that any field was set.
bool QUrlInfo::isValid() const
{
    return d != nullptr;
}

QString QUrlInfo::name() const
{
    return d ? d->name : QString();
}
int QUrlInfo::permissions() const
{
    return d ? d->permissions : 0;
}
QString QUrlInfo::owner() const
{
    return d ? d->owner : QString();
}
QString QUrlInfo::group() const
{
    return d ? d->group : QString();
}
qint64 QUrlInfo::size() const
{
    return d ? d->size : 0;
}
QDateTime QUrlInfo::lastModified() const
{
    return d ? d->lastModified : QDateTime();
}
QDateTime QUrlInfo::lastRead() const
{
    return d ? d->lastRead : QDateTime();
}
bool QUrlInfo::isDir() const
{
    return d && d->isDir;
}
// An invalid entry reports false here, although a new private object starts with isFile set to
// true.
bool QUrlInfo::isFile() const
{
    return d && d->isFile;
}
bool QUrlInfo::isSymLink() const
{
    return d && d->isSymLink;
}
bool QUrlInfo::isWritable() const
{
    return d && d->isWritable;
}
bool QUrlInfo::isReadable() const
{
    return d && d->isReadable;
}
bool QUrlInfo::isExecutable() const
{
    return d && d->isExecutable;
}

// sortBy 0 compares names, 1 modification times and 2 sizes; any other value gives false.
bool QUrlInfo::greaterThan(const QUrlInfo& i1, const QUrlInfo& i2, int sortBy)
{
    switch (sortBy) {
    case 0: return i1.name() > i2.name();
    case 1: return i1.lastModified() > i2.lastModified();
    case 2: return i1.size() > i2.size();
    default: return false;
    }
}

// This is the negation of greaterThan, so equal keys also give true; e.g. two entries of size 10
// are each lessThan the other, and an unknown sortBy always gives true.
bool QUrlInfo::lessThan(const QUrlInfo& i1, const QUrlInfo& i2, int sortBy)
{
    return !greaterThan(i1, i2, sortBy);
}

// An unknown sortBy gives false, even for identical entries.
bool QUrlInfo::equal(const QUrlInfo& i1, const QUrlInfo& i2, int sortBy)
{
    switch (sortBy) {
    case 0: return i1.name() == i2.name();
    case 1: return i1.lastModified() == i2.lastModified();
    case 2: return i1.size() == i2.size();
    default: return false;
    }
}

// Two invalid entries are equal and an invalid entry never equals a valid one; otherwise every
// field is compared.
bool QUrlInfo::operator==(const QUrlInfo& other) const
{
    if (!d || !other.d)
        return !d && !other.d;
    return d->name == other.d->name && d->permissions == other.d->permissions && d->owner == other.d->owner
        && d->group == other.d->group && d->size == other.d->size && d->lastModified == other.d->lastModified
        && d->lastRead == other.d->lastRead && d->isDir == other.d->isDir && d->isFile == other.d->isFile
        && d->isSymLink == other.d->isSymLink && d->isWritable == other.d->isWritable
        && d->isReadable == other.d->isReadable && d->isExecutable == other.d->isExecutable;
}
