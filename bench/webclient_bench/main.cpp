// Downloads one large file from a local server through each IWebClient
// transport and through the curl program, in the same run, and prints the
// throughputs and their ratios to curl.
//
//   webclient_bench [--size-mib N] [--rounds R] [--dir PATH]
//
// The server is part of this program (one thread per connection, the body
// sent with sendfile) so that it is not what limits the figures. The file and
// the downloads live in a temporary folder below --dir (default: TMPDIR).

#include <IWebClient.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serves the one file for every GET, until stopped. Lives in its own thread;
// each connection gets a detached thread of its own.
class FileServer
{
public:
    explicit FileServer(std::string path) : m_path(std::move(path)) {}
    ~FileServer() { stop(); }

    bool start()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop()
    {
        if (m_listener < 0)
            return;
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
        m_listener = -1;
    }

    unsigned port() const { return m_port; }

private:
    void acceptLoop()
    {
        while (!m_stopping) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::thread([this, client] { serve(client); }).detach();
        }
    }

    void serve(int client)
    {
        std::string head;
        char block[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ::recv(client, block, sizeof block, 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            head.append(block, size_t(n));
        }
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        ::fstat(fd, &info);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: " + std::to_string(info.st_size)
            + "\r\nConnection: close\r\n\r\n";
        ssize_t sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        off_t offset = 0;
        while (sent >= 0 && offset < info.st_size)
            sent = ::sendfile(client, fd, &offset, size_t(info.st_size - offset));
        ::close(fd);
        ::shutdown(client, SHUT_WR);
        while (::recv(client, block, sizeof block, 0) > 0) {
        }
        ::close(client);
    }

    std::string m_path;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

bool makeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 random(20240611);
    std::vector<quint64> block(1 << 17); // 1 MiB
    for (qint64 written = 0; written < size;) {
        for (auto &word : block)
            word = random();
        const qint64 n = std::min<qint64>(size - written, qint64(block.size() * sizeof(quint64)));
        if (file.write(reinterpret_cast<const char *>(block.data()), n) != n)
            return false;
        written += n;
    }
    return true;
}

// Seconds for one download, or a negative value when it failed.
double timeTransport(int transport, const std::wstring &url, const std::wstring &target)
{
    IWebClientBase *client = nullptr;
    if (!CreateInstance(&client, transport))
        return -1;
    if (transport == TRANSPORT_WINHTTP)
        static_cast<IWinHttp *>(client)->SetTimeOut(5000, 30000, 30000);
    QElapsedTimer clock;
    clock.start();
    const bool ok = client->DownloadFile(url.c_str(), target.c_str());
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (!ok)
        std::fprintf(stderr, "transport %d failed: error %d\n", transport, client->GetErrorCode());
    client->Release();
    return ok ? seconds : -1;
}

double timeCurl(const QString &url, const QString &target)
{
    QElapsedTimer clock;
    clock.start();
    const int code = QProcess::execute("curl", {"-s", "-S", "-f", "--noproxy", "*", "-o", target, url});
    const double seconds = clock.nsecsElapsed() / 1e9;
    return code == 0 ? seconds : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("IWebClient download throughput beside curl.");
    parser.addHelpOption();
    parser.addOptions({
        {"size-mib", "Size of the file in MiB (default 1024).", "n", "1024"},
        {"rounds", "Downloads per contender (default 3).", "n", "3"},
        {"dir", "Folder for the temporary files (default: TMPDIR).", "path"},
        {"only", "Run only this contender (curl, socket, wininet, winhttp); for profiling.", "name"},
    });
    parser.process(app);
    const qint64 size = parser.value("size-mib").toLongLong() * 1024 * 1024;
    const int rounds = std::max(1, parser.value("rounds").toInt());

    QTemporaryDir dir(parser.isSet("dir") ? parser.value("dir") + "/webclient_bench-XXXXXX"
                                          : QString());
    const QString source = dir.filePath("source.bin");
    const QString target = dir.filePath("target.bin");
    std::printf("webclient_bench: %lld MiB, %d rounds, files in %s\n", size >> 20, rounds,
                qPrintable(dir.path()));
    if (!dir.isValid() || size <= 0 || !makeFile(source, size)) {
        std::fprintf(stderr, "cannot make the source file\n");
        return 1;
    }
    FileServer server(source.toStdString());
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    InitWSASocket();
    const QString url = QString("http://127.0.0.1:%1/source.bin").arg(server.port());
    qunsetenv("http_proxy");
    qunsetenv("all_proxy");
    qunsetenv("ALL_PROXY");

    std::vector<std::pair<std::string, int>> contenders = {
        {"curl", -1}, {"socket", TRANSPORT_SOCKET}, {"wininet", TRANSPORT_WININET},
        {"winhttp", TRANSPORT_WINHTTP}};
    if (parser.isSet("only")) {
        contenders.erase(std::remove_if(contenders.begin(), contenders.end(),
                                        [&](const auto &c) { return c.first != parser.value("only").toStdString(); }),
                         contenders.end());
        if (contenders.empty()) {
            std::fprintf(stderr, "unknown contender\n");
            return 2;
        }
    }
    std::map<std::string, std::vector<double>> seconds;
    for (int round = 0; round < rounds; ++round) {
        for (const auto &contender : contenders) {
            const double s = contender.second < 0
                ? timeCurl(url, target)
                : timeTransport(contender.second, url.toStdWString(), target.toStdWString());
            if (s < 0 || QFile(target).size() != size) {
                std::fprintf(stderr, "%s: download failed\n", contender.first.c_str());
                return 1;
            }
            seconds[contender.first].push_back(s);
            // The next contender starts on a quiet disk, not behind this
            // one's write-back.
            QFile::remove(target);
            ::sync();
        }
    }
    server.stop();
    UninitWSASocket();

    const double mib = double(size) / (1024 * 1024);
    const double curlMedian = seconds.count("curl") ? median(seconds["curl"]) : 0;
    std::printf("%-8s %12s %12s %14s\n", "", "median MiB/s", "best MiB/s", "ratio to curl");
    for (const auto &contender : contenders) {
        const auto &times = seconds[contender.first];
        const double med = median(times);
        const double best = *std::min_element(times.begin(), times.end());
        std::printf("%-8s %12.0f %12.0f %14.2f\n", contender.first.c_str(), mib / med, mib / best,
                    curlMedian > 0 ? curlMedian / med : 0.0);
    }
    return 0;
}
