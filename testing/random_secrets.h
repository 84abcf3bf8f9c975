#pragma once

// Random JSON texts with secrets anywhere, for tests of what logs hold:
// values of secret names (whole or in parts) of every type, URL passwords,
// form, query and comma-separated pairs, headers' credentials, JSON texts in
// strings (in strings..., also past any depth bound), in values and in member
// names, all written with random escapes and blanks; beside them plain values
// under harmless names (ids, states, sizes, times, counts). secrets() are the
// values no log may show (every text in a string under any other name),
// kept() those it must (the harmless ones).

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

class RandomSecrets {
public:
    explicit RandomSecrets(quint32 seed) : m_random(seed) {}

    QByteArray next()
    {
        m_secrets.clear();
        m_kept.clear();
        return value(0, 0, true);
    }
    const QStringList& secrets() const { return m_secrets; }
    const QStringList& kept() const { return m_kept; }

private:
    int pick(int n) { return int(m_random.bounded(n)); }

    QString secret()
    {
        const QString s = QString("Zq%1xQ").arg(++m_count);
        m_secrets << s;
        return s;
    }
    QString keep()
    {
        const QString s = QString("Keep%1k").arg(++m_count);
        m_kept << s;
        return s;
    }

    QByteArray blank() { return QByteArray(" \n\t\r").left(pick(3) ? 0 : pick(4) + 1); }

    // A JSON string of text, escaped at random.
    QByteArray quoted(const QString& text)
    {
        QByteArray out = "\"";
        for (const QChar c : text) {
            const ushort u = c.unicode();
            const int how = pick(4);
            if (c == '"')
                out += how ? "\\\"" : "\\u0022";
            else if (c == '\\')
                out += how ? "\\\\" : "\\u005C";
            else if (c == '/')
                out += how == 0 ? "/" : how == 1 ? "\\u002f" : "\\/";
            else if (u < 0x20)
                out += QString("\\u%1").arg(u, 4, 16, QChar('0')).toLatin1();
            else if (how == 0 && u < 0x80)
                out += QString("\\u%1").arg(u, 4, 16, QChar('0')).toLatin1();
            else
                out += QString(c).toUtf8();
        }
        return out + "\"";
    }

    QString secretName()
    {
        static const char* const names[] = {"password", "Password", "token", "TOKEN", "access_token",
                                            "api_key", "apiKey", "api-key", "ftp_password", "apptoken",
                                            "refresh_token", "newPassword", "client_secret", "passwd", "pwd",
                                            "x-auth-token", "sessionId", "accessKeyId", "API_KEY", "userPwd"};
        return names[pick(20)];
    }

    // A JSON string of text with no escapes but the needed ones: texts in
    // texts many times over stay small.
    static QByteArray plainQuoted(const QByteArray& text)
    {
        QByteArray out = "\"";
        for (const char c : text)
            out += c == '\n' ? QByteArray("\\n") : c == '"' || c == '\\' ? QByteArray("\\") + c : QByteArray(1, c);
        return out + "\"";
    }

    // A string that holds something to mask, or not (in the given form).
    // inName: the text is a member name, which is shown when it is a plain
    // name (a bare word is then no secret).
    QString text(int depth, int stringDepth, bool keepIt, int form = -1, bool inName = false)
    {
        if (form < 0)
            form = pick(keepIt ? 12 : 10);
        if (!keepIt && (form == 7 || form == 8))
            form += 2;   // no kept text
        if ((form == 5 || form == 6) && stringDepth < 3)
            return QString::fromUtf8(value(depth + 1, stringDepth + 1, keepIt));   // a JSON text in a string
        if (form == 11 && stringDepth < 3) {
            // A secret in a JSON text in a string..., 7 to 10 times over.
            static const int masked[] = {0, 1, 2, 3, 4, 9, 10};   // forms masked where they stand
            QByteArray deep = text(depth, stringDepth, false, masked[pick(7)]).toUtf8();
            for (int n = 7 + pick(4); n > 0; --n)
                deep = "{\"a\":" + plainQuoted(deep) + "}";
            return QString::fromUtf8(deep);
        }
        if (inName && keepIt && (form == 5 || form == 6 || form == 8 || form == 11))
            return QString("Name%1n").arg(++m_count);
        // A peer's text is shown by its length only: whatever it holds.
        const QString mark = secret();
        const QString hidden = keepIt ? secret() : mark;
        const QString shown = keepIt ? " " + mark : QString();
        switch (form) {
        case 0: return QString("ftp://u:%1@h.test/p").arg(hidden) + shown;
        case 1: return QString("https://%1@127.0.0.1:8/x?y=1").arg(hidden) + shown;
        case 2: return QString("a=1&%1=%2;b=%3").arg(secretName(), hidden, keepIt ? mark : "2");
        case 3: return QString("http://h/p?x=%1&%2=%3").arg(keepIt ? mark : "1", secretName(), hidden);
        case 4: return QString("%1:%2 said").arg(secretName(), hidden) + shown;
        case 9: return QString("user=%1,%2=%3").arg(keepIt ? mark : "a", secretName(), hidden);
        case 10: {
            static const char* const headers[] = {"Authorization: Bearer ", "Proxy-Authorization: Basic ",
                                                  "authorization:Digest x=1, response=", "Cookie: sid=",
                                                  "Set-Cookie: a=1; JSESSIONID="};
            return QString("%1%2 x\n").arg(headers[pick(5)], hidden) + shown;
        }
        case 7: return QString(";\":,}{][\\/ %1").arg(mark);
        default: return mark;
        }
    }

    QByteArray keptNumber()
    {
        const qint64 n = 5550000000LL + ++m_count;
        m_kept << QString::number(n);
        return QByteArray::number(n);
    }

    QByteArray secretValue(int depth, int stringDepth)
    {
        switch (pick(6)) {
        case 0: {
            const qint64 n = 7770000000LL + ++m_count;
            m_secrets << QString::number(n);
            return QByteArray::number(n);
        }
        case 1: return "[" + quoted(secret()) + "," + blank() + quoted(secret()) + "]";
        case 2: return "{" + quoted("v") + ":" + quoted(secret()) + "}";
        case 3: return quoted(QString("ab\"%1\\\"cd").arg(secret()));
        case 4: return value(depth + 1, stringDepth, false);
        default: return quoted(secret());
        }
    }

    // A value; keepIt false: everything in it is a secret.
    QByteArray value(int depth, int stringDepth, bool keepIt)
    {
        const int kind = depth == 0 ? pick(2) : depth > 3 ? 2 + pick(3) : pick(5);
        if (kind == 0 || kind == 1) {
            const bool object = kind == 0;
            QByteArray out = object ? "{" : "[";
            const int n = pick(5);
            for (int i = 0; i < n; ++i) {
                if (i)
                    out += blank() + "," + blank();
                if (object) {
                    const bool secretMember = keepIt && pick(3) == 0;
                    static const char* const plain[] = {"data", "delims", "msg", "url", "list", "ret"};
                    if (keepIt && stringDepth == 0 && !secretMember && pick(4) == 0) {
                        // A harmless name and a plain value: shown (not in a
                        // string, which is shown by its length only).
                        static const char* const harmless[] = {"job_id", "status", "file_size", "create_time",
                                                               "frameCount", "ret"};
                        // Each member's own known word first: no name twice.
                        static const char* const whose[] = {"job", "task", "frame", "scene", "project"};
                        out += quoted(QString("%1_%2").arg(whose[i]).arg(harmless[pick(6)])) + blank() + ":" + blank();
                        out += pick(2) ? quoted(keep()) : keptNumber();
                        continue;
                    }
                    if (!secretMember && pick(4) == 0) {
                        // A secret in the name, whose value may be masked whole.
                        out += quoted(text(depth, stringDepth, keepIt, -1, true)) + blank() + ":" + blank();
                        out += pick(2) ? QByteArray::number(pick(1000)) : quoted(";");
                        continue;
                    }
                    out += quoted(secretMember ? secretName() : QString(plain[pick(6)]) + QString::number(i))
                        + blank() + ":" + blank();
                    out += secretMember ? secretValue(depth, stringDepth) : value(depth + 1, stringDepth, keepIt);
                } else {
                    out += value(depth + 1, stringDepth, keepIt);
                }
            }
            return out + (object ? "}" : "]");
        }
        if (kind == 2)
            return quoted(text(depth, stringDepth, keepIt));
        if (kind == 3)
            return keepIt ? QByteArray::number(pick(1000)) : QByteArray("null");
        return quoted(QString(";:\"").mid(pick(3), 1));
    }

    QRandomGenerator m_random;
    QStringList m_secrets;
    QStringList m_kept;
    int m_count = 0;
};

