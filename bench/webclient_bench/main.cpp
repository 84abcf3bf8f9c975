// Downloads one large file from a local server through each IWebClient
// transport and through the curl program, in the same run, over HTTP and
// HTTPS, and prints the throughputs, their ratios to curl and the peak
// resident memory of each contender; then each transport's peak resident
// memory for a download into memory of a body at its cap.
//
//   webclient_bench [--size-mib N] [--rounds R] [--dir PATH] [--only NAME,...]
//
// The server is part of this program (one thread per connection; the body
// sent with sendfile, or through OpenSSL for HTTPS with a certificate made
// for the run) so that it is not what limits the figures. Every download runs
// in a child process of its own, whose peak resident memory is read when it
// ends. The file and the downloads live in a temporary folder below --dir
// (default: TMPDIR). The socket transport speaks no TLS: it has no HTTPS row.

#include <command_line.h>
#include "download_bench_kit.h"

#include <IWebClient.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace download_bench;

// Serves the one file for every GET, until stopped. Lives in its own thread;
// each connection gets a detached thread of its own.
class FileServer
{
public:
    // tls: serve HTTPS with this context (not owned), else plain HTTP.
    FileServer(std::string path, SSL_CTX *tls) : m_path(std::move(path)), m_tls(tls) {}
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
        SSL *ssl = nullptr;
        if (m_tls) {
            ssl = SSL_new(m_tls);
            SSL_set_fd(ssl, client);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(client);
                return;
            }
        }
        std::string head;
        char block[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ssl ? SSL_read(ssl, block, sizeof block) : ::recv(client, block, sizeof block, 0);
            if (n <= 0) {
                SSL_free(ssl);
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
        if (ssl) {
            bool ok = SSL_write(ssl, answer.data(), int(answer.size())) > 0;
            std::vector<char> piece(256 * 1024);
            for (ssize_t n; ok && (n = ::read(fd, piece.data(), piece.size())) > 0;)
                ok = SSL_write(ssl, piece.data(), int(n)) > 0;
            SSL_shutdown(ssl);
        } else {
            ssize_t sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            off_t offset = 0;
            while (sent >= 0 && offset < info.st_size)
                sent = ::sendfile(client, fd, &offset, size_t(info.st_size - offset));
        }
        ::close(fd);
        SSL_free(ssl);
        ::shutdown(client, SHUT_WR);
        while (::recv(client, block, sizeof block, 0) > 0) {
        }
        ::close(client);
    }

    std::string m_path;
    SSL_CTX *m_tls;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

struct Result {
    double seconds = -1; // negative: the download failed
    double peakMiB = 0;  // peak resident memory of the process that downloaded
};

// Runs job in a child process: its seconds (negative on failure) come back
// through a pipe, its peak resident memory from the kernel when it ends.
template <typename Job> Result inChild(Job job)
{
    Result result;
    int fds[2];
    if (::pipe(fds) != 0)
        return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const double seconds = job();
        const ssize_t written = ::write(fds[1], &seconds, sizeof seconds);
        ::_exit(written == ssize_t(sizeof seconds) ? 0 : 1);
    }
    ::close(fds[1]);
    double seconds = -1;
    const bool got = pid > 0 && ::read(fds[0], &seconds, sizeof seconds) == ssize_t(sizeof seconds);
    ::close(fds[0]);
    int status = 0;
    rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && got && WIFEXITED(status)
        && WEXITSTATUS(status) == 0) {
        result.seconds = seconds;
        result.peakMiB = usage.ru_maxrss / 1024.0;
    }
    return result;
}

Result timeTransport(int transport, const std::wstring &url, const std::wstring &target)
{
    return inChild([&] {
        IWebClientBase *client = nullptr;
        if (!CreateInstance(&client, transport))
            return -1.0;
        if (transport == TRANSPORT_WINHTTP)
            static_cast<IWinHttp *>(client)->SetTimeOut(5000, 30000, 30000);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client->DownloadFile(url.c_str(), target.c_str());
        const double seconds = secondsSince(start);
        if (!ok)
            std::fprintf(stderr, "transport %d failed: error %d\n", transport, client->GetErrorCode());
        client->Release();
        return ok ? seconds : -1.0;
    });
}

// A download into memory in a child process, for its peak resident memory.
Result memoryTransport(int transport, const std::wstring &url)
{
    return inChild([&] {
        IWebClientBase *client = nullptr;
        if (!CreateInstance(&client, transport))
            return -1.0;
        const auto start = std::chrono::steady_clock::now();
        void *buffer = nullptr;
        unsigned size = 0;
        const bool ok = client->DownloadToMemory(url.c_str(), &buffer, &size);
        const double seconds = secondsSince(start);
        std::free(buffer);
        client->Release();
        return ok ? seconds : -1.0;
    });
}

Result timeCurl(const std::string &url, const std::string &target, const std::string &caFile)
{
    std::vector<std::string> args = {"curl", "-s", "-S", "-f", "--noproxy", "*", "-o", target, url};
    if (!caFile.empty())
        args.insert(args.end() - 1, {"--cacert", caFile});
    const ProgramRun run = runProgram(args);
    Result result;
    result.seconds = run.seconds;
    result.peakMiB = run.peakMiB;
    return result;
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
        {"only", "Run only these contenders (curl, socket, wininet, winhttp; comma-separated).", "names"},
    });
    CommandLine::process(parser, app.arguments());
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
    // A certificate for 127.0.0.1 made for this run, trusted by every contender.
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    if (QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                      "-keyout", key, "-out", cert})
        != 0) {
        std::fprintf(stderr, "cannot make the certificate\n");
        return 1;
    }
    SSL_CTX *tls = SSL_CTX_new(TLS_server_method());
    if (!tls || SSL_CTX_use_certificate_file(tls, cert.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(tls, key.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "cannot load the certificate\n");
        return 1;
    }
    FileServer plain(source.toStdString(), nullptr);
    FileServer secure(source.toStdString(), tls);
    if (!plain.start() || !secure.start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    InitWSASocket();
    qputenv("QOR_TLS_CA_FILE", cert.toLocal8Bit());
    qunsetenv("http_proxy");
    qunsetenv("https_proxy");
    qunsetenv("all_proxy");
    qunsetenv("ALL_PROXY");

    std::vector<std::pair<std::string, int>> contenders = {
        {"curl", -1}, {"socket", TRANSPORT_SOCKET}, {"wininet", TRANSPORT_WININET},
        {"winhttp", TRANSPORT_WINHTTP}};
    if (parser.isSet("only")) {
        const QStringList only = parser.value("only").split(',');
        contenders.erase(std::remove_if(contenders.begin(), contenders.end(),
                                        [&](const auto &c) { return !only.contains(QString::fromStdString(c.first)); }),
                         contenders.end());
        if (contenders.empty()) {
            std::fprintf(stderr, "unknown contender\n");
            return 2;
        }
    }
    const double mib = double(size) / (1024 * 1024);
    for (const bool https : {false, true}) {
        const QString url = QString("%1://127.0.0.1:%2/source.bin")
                                .arg(https ? "https" : "http")
                                .arg(https ? secure.port() : plain.port());
        std::map<std::string, std::vector<double>> seconds;
        std::map<std::string, double> peak;
        for (int round = 0; round < rounds; ++round) {
            for (const auto &contender : contenders) {
                if (https && contender.second == TRANSPORT_SOCKET)
                    continue;
                const Result r = contender.second < 0
                    ? timeCurl(url.toStdString(), target.toStdString(), https ? cert.toStdString() : "")
                    : timeTransport(contender.second, url.toStdWString(), target.toStdWString());
                if (r.seconds < 0 || QFile(target).size() != size) {
                    std::fprintf(stderr, "%s over %s: download failed\n", contender.first.c_str(),
                                 https ? "HTTPS" : "HTTP");
                    return 1;
                }
                seconds[contender.first].push_back(r.seconds);
                peak[contender.first] = std::max(peak[contender.first], r.peakMiB);
                // The next contender starts on a quiet disk, not behind this
                // one's write-back.
                QFile::remove(target);
                ::sync();
            }
        }
        const double curlMedian = seconds.count("curl") ? median(seconds["curl"]) : 0;
        std::printf("%s\n%-8s %12s %12s %14s %14s\n", https ? "HTTPS" : "HTTP", "", "median MiB/s",
                    "best MiB/s", "ratio to curl", "peak RSS MiB");
        for (const auto &contender : contenders) {
            const auto &times = seconds[contender.first];
            if (times.empty()) {
                std::printf("%-8s %12s\n", contender.first.c_str(), "(no TLS)");
                continue;
            }
            const double med = median(times);
            const double best = *std::min_element(times.begin(), times.end());
            std::printf("%-8s %12.0f %12.0f %14.2f %14.1f\n", contender.first.c_str(), mib / med,
                        mib / best, curlMedian > 0 ? curlMedian / med : 0.0, peak[contender.first]);
        }
    }
    // Memory downloads of a body at the transports' cap (8 MiB): what the
    // process holds at its peak beside the body.
    const QString capped = dir.filePath("capped.bin");
    FileServer cappedServer(capped.toStdString(), nullptr);
    if (!makeFile(capped, 8 * 1024 * 1024) || !cappedServer.start()) {
        std::fprintf(stderr, "cannot serve the memory body\n");
        return 1;
    }
    std::printf("memory, 8 MiB %22s\n", "peak RSS MiB");
    for (const auto &contender : contenders) {
        if (contender.second < 0)
            continue;
        const Result r = memoryTransport(
            contender.second, QString("http://127.0.0.1:%1/capped.bin").arg(cappedServer.port()).toStdWString());
        if (r.seconds < 0) {
            std::fprintf(stderr, "%s: memory download failed\n", contender.first.c_str());
            return 1;
        }
        std::printf("%-8s %28.1f\n", contender.first.c_str(), r.peakMiB);
    }
    cappedServer.stop();
    plain.stop();
    secure.stop();
    SSL_CTX_free(tls);
    UninitWSASocket();
    return 0;
}
