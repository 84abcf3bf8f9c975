/*
 * Keeps the pending uploads as a list in arrival order plus a hash from each upload's key to its
 * list node, so duplicates are caught by key while the list keeps the order. toJson writes that
 * list in one pass with its own string escaping. journalLine writes one change as a line, and
 * apply parses such a line and passes it to add or remove. Since add skips a present key and
 * remove skips a missing one, replaying a line twice leaves the list as once.
 */
#include "pending_uploads.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The target as the client normalises it; most are so already, and are
// taken as they are (NormalizeRemotePath would give them back unchanged).
QString normalisedTarget(const QString& path)
{
    // Plain means no backslash, no "//" and no trailing slash, with "/" itself allowed; "/a/b/" is
    // not plain and goes through NormalizeRemotePath.
    const bool plain = !path.contains(QLatin1Char('\\')) && !path.contains(QLatin1String("//"))
                       && (!path.endsWith(QLatin1Char('/')) || path == QLatin1String("/"));
    return plain ? path : NormalizeRemotePath(path);
}

// A JSON string as Qt writes it: '"', '\' and control characters escaped,
// the rest UTF-8; half of a surrogate pair alone is escaped as \uXXXX. With
// `readBack`, U+FEFF too: Qt's parser drops it when it stands as UTF-8.
void appendJsonString(QByteArray& out, const QString& text, bool readBack = false)
{
    static const char hex[] = "0123456789abcdef";
    auto escaped = [&out](uint unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(unit >> shift) & 0xf];
    };
    out += '"';
    const int size = text.size();
    const QChar* units = text.constData();
    for (int i = 0; i < size; ++i) {
        const uint u = units[i].unicode();
        if (u < 0x80) {
            switch (u) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20)
                    escaped(u);
                else
                    out += char(u);
            }
        } else if (readBack && u == 0xfeff) {
            escaped(u);
        } else if (u < 0x800) {
            out += char(0xc0 | (u >> 6));
            out += char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && i + 1 < size && units[i + 1].isLowSurrogate()) {
            const uint code = QChar::surrogateToUcs4(ushort(u), units[++i].unicode());
            out += char(0xf0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3f));
            out += char(0x80 | ((code >> 6) & 0x3f));
            out += char(0x80 | (code & 0x3f));
        } else if (QChar::isSurrogate(u)) {
            escaped(u);
        } else {
            // The remaining units, 0x800 to 0xFFFF, take three bytes: U+20AC gives E2 82 AC.
            out += char(0xe0 | (u >> 12));
            out += char(0x80 | ((u >> 6) & 0x3f));
            out += char(0x80 | (u & 0x3f));
        }
    }
    out += '"';
}

} // namespace

uint qHash(const PendingUploads::Key& key, uint seed) noexcept
{
    uint hash = seed;
    // Each part's hash is mixed into the running value through the constant and shifts, so the
    // same texts in other fields give another hash.
    for (const QString* part : {&key.name, &key.source, &key.target})
        hash ^= qHash(*part, seed) + 0x9e3779b9u + (hash << 6) + (hash >> 2);
    return hash;
}

PendingUploads::Key PendingUploads::keyOf(const Upload& upload)
{
    return {upload.name, upload.source, normalisedTarget(upload.target)};
}

bool PendingUploads::add(const Upload& upload)
{
    Key key = keyOf(upload);
    // The match uses the normalised target, but the stored upload keeps its target as given.
    if (m_index.contains(key))
        return false;
    m_order.push_back(upload);
    // The index can hold list iterators because inserting or erasing other nodes of a std::list
    // leaves them valid.
    m_index.insert(std::move(key), std::prev(m_order.end()));
    return true;
}

bool PendingUploads::remove(const BrovTransTask& task)
{
    return remove(Upload{task.strFileName, task.strSourcePath, task.strTargetPath});
}

bool PendingUploads::remove(const Upload& upload)
{
    const auto found = m_index.constFind(keyOf(upload));
    if (found == m_index.cend())
        return false;
    // The node is erased before the index entry, whose value is the iterator that erase needs.
    m_order.erase(found.value());
    m_index.erase(found);
    return true;
}

bool PendingUploads::contains(const BrovTransTask& task) const
{
    return m_index.contains(keyOf({task.strFileName, task.strSourcePath, task.strTargetPath}));
}

QByteArray PendingUploads::toJson() const
{
    QByteArray out;
    // Nothing pending gives empty bytes, not an empty object.
    if (m_order.empty())
        return out;
    // Reserves about 160 bytes per upload, capped at 1 GiB so the int cast stays in range.
    out.reserve(int(std::min<size_t>(m_order.size() * 160, size_t(1) << 30)));
    out += "{\n    \"files\": [\n";
    bool first = true;
    for (const Upload& upload : m_order) {
        // Every entry but the first is preceded by a comma. Keys come in alphabetical order, as
        // QJsonObject keeps them.
        out += first ? "        {\n" : ",\n        {\n";
        first = false;
        out += "            \"dest\": ";
        appendJsonString(out, upload.target);
        out += ",\n            \"name\": ";
        appendJsonString(out, upload.name);
        out += ",\n            \"src\": ";
        appendJsonString(out, upload.source);
        out += "\n        }";
    }
    out += "\n    ]\n}\n";
    return out;
}

QByteArray PendingUploads::journalLine(Change change, const Upload& upload)
{
    // readBack escaping lets a U+FEFF in a field survive the parse in apply.
    QByteArray out(change == Change::Add ? "{\"add\":{\"dest\":" : "{\"remove\":{\"dest\":");
    appendJsonString(out, upload.target, true);
    out += ",\"name\":";
    appendJsonString(out, upload.name, true);
    out += ",\"src\":";
    appendJsonString(out, upload.source, true);
    out += "}}\n";
    return out;
}

bool PendingUploads::apply(const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    const QJsonObject change = doc.object();
    // The document must be a single-key object.
    if (error.error != QJsonParseError::NoError || !doc.isObject() || change.size() != 1)
        return false;
    // Any single key other than "add" is taken as a remove, but its value must still be an object
    // with exactly three string fields.
    const bool add = change.contains(QStringLiteral("add"));
    const QJsonValue value = change.value(add ? QStringLiteral("add") : QStringLiteral("remove"));
    const QJsonObject entry = value.toObject();
    const QJsonValue dest = entry.value(QStringLiteral("dest"));
    const QJsonValue name = entry.value(QStringLiteral("name"));
    const QJsonValue src = entry.value(QStringLiteral("src"));
    if (!value.isObject() || entry.size() != 3 || !dest.isString() || !name.isString() || !src.isString())
        return false;
    const Upload upload{name.toString(), src.toString(), dest.toString()};
    // The result of add or remove is dropped, so true means the line was well formed even when the
    // list stayed as it was.
    if (add)
        this->add(upload);
    else
        remove(upload);
    return true;
}
