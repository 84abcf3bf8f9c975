#pragma once

#include <IWebClient.h>

#include <QByteArray>
#include <QString>
#include <QVector>

// A transport object for one test, released with the test.
class ClientHolder
{
public:
    explicit ClientHolder(int transport)
    {
        if (!CreateInstance(&m_client, transport))
            m_client = nullptr;
    }
    ~ClientHolder()
    {
        if (m_client)
            m_client->Release();
    }
    ClientHolder(const ClientHolder &) = delete;
    ClientHolder &operator=(const ClientHolder &) = delete;

    IWebClientBase *operator->() const { return m_client; }
    IWebClientBase *get() const { return m_client; }
    // Only for the WinINet and WinHTTP transports.
    IWininetHttp *http() const { return static_cast<IWininetHttp *>(m_client); }

private:
    IWebClientBase *m_client = nullptr;
};

// Records every progress call; cancels from the given call on (0: never).
class RecordingCallback : public DownloadProgressCallback
{
public:
    struct Call {
        int user;
        int state;
        double total;
        double done;
    };
    explicit RecordingCallback(int cancelFromCall = 0) : m_cancelFrom(cancelFromCall) {}
    void OnDownloadProgress(int user, int state, double total, double done) override
    {
        calls.append({user, state, total, done});
    }
    bool IsCancelled() override
    {
        ++asked;
        return m_cancelFrom > 0 && calls.size() >= m_cancelFrom;
    }
    QVector<Call> calls;
    int asked = 0;

private:
    int m_cancelFrom;
};

inline std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

// Random bytes for test files.
QByteArray randomBytes(int size);
bool writeFile(const QString &path, const QByteArray &data);
QByteArray readFile(const QString &path);
// A port on 127.0.0.1 that nothing listens on (just released).
quint16 closedPort();
