// Downloads one large file from a local server through qor_httpdownload
// (qor_http::downloadRequest) and through the curl program, in the same
// run, and prints both throughputs and their ratio; then downloads to memory
// (cap 512 MiB) in child processes and prints each one's peak resident
// memory: a body announced as 4 GiB, and bodies without a length under and
// over the cap; then, on a disk slower than the network (a FUSE file system
// whose writes go at --disk-mbps, testing/slow_disk.py, needs root and
// python3-fusepy), the peak resident memory of a file download through
// qor_http beside curl's, each in a child process.
//
//   qor_http_download_bench [--size-mib N] [--dir PATH] [--slow-mib N] [--disk-mbps N]
//
// The server is part of this program (a thread per connection, the body sent
// with sendfile), so that it is not what limits the figures. "/announce"
// announces 4 GiB and sends the file over and over; "/nolength?mib=N" sends
// N MiB without a length and closes.

#include <command_line.h>
#include "peer_process.h"
#include "qor_http.h"
#include "slow_disk.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Answers every request on a connection with the whole file.
class SendfileServer {
public:
    explicit SendfileServer(std::string path) : m_path(std::move(path)) {}
    ~SendfileServer()
    {
        if (m_listener >= 0) {
            ::shutdown(m_listener, SHUT_RDWR);
            ::close(m_listener);
        }
        if (m_thread.joinable())
            m_thread.join();
    }

    bool start()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                std::thread([this, client] { serve(client); }).detach();
            }
        });
        return true;
    }
    int port() const { return m_port; }

private:
    // Sends the file over and over until bytes have gone (-1: until the
    // client goes); false once the client has gone.
    bool sendRepeated(int client, int fd, off_t size, long long bytes)
    {
        for (long long sent = 0; bytes < 0 || sent < bytes;) {
            off_t offset = 0;
            const off_t piece = bytes < 0 ? size : off_t(std::min<long long>(size, bytes - sent));
            while (offset < piece)
                if (::sendfile(client, fd, &offset, size_t(piece - offset)) <= 0)
                    return false;
            sent += piece;
        }
        return true;
    }

    void serve(int client)
    {
        std::string head;
        char block[4096];
        for (;;) {
            const size_t end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string line = head.substr(0, head.find("\r\n"));
                head.erase(0, end + 4);
                const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat info {};
                if (fd < 0 || ::fstat(fd, &info) != 0)
                    break;
                const size_t noLength = line.find("/nolength?mib=");
                const bool announce = line.find("/announce") != std::string::npos;
                std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
                if (noLength != std::string::npos)
                    answer += "Connection: close\r\n\r\n";
                else
                    answer += "Content-Length: " + std::string(announce ? "4294967296" : std::to_string(info.st_size))
                        + "\r\n\r\n";
                bool more = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) >= 0;
                if (more && noLength != std::string::npos) {
                    sendRepeated(client, fd, info.st_size, std::atoll(line.c_str() + noLength + 14) << 20);
                    more = false;
                } else if (more) {
                    more = sendRepeated(client, fd, info.st_size, announce ? -1 : info.st_size);
                }
                ::close(fd);
                if (!more)
                    break;
                continue;
            }
            const ssize_t n = ::recv(client, block, sizeof block, 0);
            if (n <= 0)
                break;
            head.append(block, size_t(n));
        }
        ::close(client);
    }

    std::string m_path;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

bool makeFile(const QString& path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 2654435761u) >> 24);
    for (qint64 left = bytes; left > 0; left -= block.size())
        if (f.write(block.constData(), qMin<qint64>(left, block.size())) < 0)
            return false;
    return f.flush();
}

// In a child process: one download of url to memory; prints the bytes it
// got (-1: it failed) and the process's peak resident memory in KiB.
int downloadToMemory(const QString& url, const QString& appDir)
{
    qor_http::setAppDir(appDir);
    qint64 got = -1;
    {
        qor_http http;
        QEventLoop loop;
        QObject::connect(&http, &qor_http::sigDownloadDoneRep, &loop,
                         [&](qor_httpparam, QByteArray bytes, QString) {
                             got = bytes.isEmpty() ? -1 : bytes.size();
                             loop.quit();
                         }, Qt::QueuedConnection);
        qor_httpparam p;
        p.downloadFile(url, QString(), QVariant());
        http.downloadRequest(p);
        loop.exec();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%lld %ld\n", got, usage.ru_maxrss);
    return 0;
}

// One download of url into dir through a qor_http of its own; the path it
// wrote (empty: it failed), and its time in *seconds (from the request).
QString downloadInto(const QString& url, const QString& dir, double* seconds)
{
    QString written;
    qor_http http;
    QEventLoop loop;
    QObject::connect(&http, &qor_http::sigDownloadDoneRep, &loop,
                     [&](qor_httpparam, QByteArray, QString path) {
                         written = path;
                         loop.quit();
                     }, Qt::QueuedConnection);
    qor_httpparam p;
    p.downloadFile(url, dir, QVariant());
    QElapsedTimer timer;
    timer.start();
    http.downloadRequest(p);
    loop.exec();
    *seconds = timer.nsecsElapsed() / 1e9;
    return written;
}

// In a child process: one download of url into dir; exit code 0 once the
// file is there.
int downloadToFolder(const QString& url, const QString& dir, const QString& appDir)
{
    qor_http::setAppDir(appDir);
    double seconds = 0;
    return downloadInto(url, dir, &seconds).isEmpty() ? 1 : 0;
}

extern "C" char** environ;

// The high-water mark of a running process's own resident memory (KiB):
// VmHWM, not the rusage figure, which also holds its starter's memory at
// the fork.
long residentHighWater(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Runs a program to its end; its peak resident memory in KiB (read every
// 20 ms while it runs), -1 when it could not run or failed, and its time in
// *seconds.
long peakOfChild(const QString& program, const QStringList& arguments, double* seconds)
{
    QList<QByteArray> words{program.toLocal8Bit()};
    for (const QString& a : arguments)
        words << a.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    long peak = -1;
    int status = 0;
    for (;;) {
        peak = std::max(peak, residentHighWater(pid));
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        if (ended < 0)
            return -1;
        ::usleep(20000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    *seconds = timer.nsecsElapsed() / 1e9;
    return peak;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"size-mib", "Size of the file in MiB (default 1024).", "N", "1024"});
    parser.addOption({"dir", "Folder for the file and the downloads (default: TMPDIR).", "PATH"});
    parser.addOption({"memory-child", "(internal) One download to memory.", "URL"});
    parser.addOption({"slow-mib", "Size of the file for the slow disk in MiB (default 384; 0: skip).", "N", "384"});
    parser.addOption({"disk-mbps", "The slow disk's write rate in MB/s (default 20).", "N", "20"});
    parser.addOption({"app", "(internal) The application folder of a child.", "PATH"});
    parser.addOption({"file-child", "(internal) One download to the folder --into.", "URL"});
    parser.addOption({"into", "(internal) The folder of --file-child.", "PATH"});
    CommandLine::process(parser, app.arguments());
    if (parser.isSet("memory-child"))
        return downloadToMemory(parser.value("memory-child"), parser.value("app"));
    if (parser.isSet("file-child"))
        return downloadToFolder(parser.value("file-child"), parser.value("into"), parser.value("app"));
    const qint64 size = parser.value("size-mib").toLongLong() * 1024 * 1024;
    QTemporaryDir work(parser.isSet("dir") ? parser.value("dir") + "/qor_http_bench_XXXXXX"
                                           : QDir::tempPath() + "/qor_http_bench_XXXXXX");
    if (size <= 0 || !work.isValid() || !makeFile(work.filePath("source.bin"), size)) {
        std::fprintf(stderr, "cannot prepare the file\n");
        return 1;
    }
    SendfileServer server(work.filePath("source.bin").toStdString());
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    const QString url = QString("http://127.0.0.1:%1/source.bin").arg(server.port());
    QDir().mkpath(work.filePath("app/data"));
    qor_http::setAppDir(work.filePath("app"));

    double qorSeconds = 0;
    {
        const QString written = downloadInto(url, work.filePath("qor"), &qorSeconds);
        if (QFileInfo(written).size() != size) {
            std::fprintf(stderr, "qor_httpdownload failed\n");
            return 1;
        }
        QFile::remove(written);
    }

    PeerProcess curl;
    QElapsedTimer timer;
    timer.start();
    curl.start("curl", {"-s", "-o", work.filePath("curl.bin"), url});
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0 || QFileInfo(work.filePath("curl.bin")).size() != size) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    const double curlSeconds = timer.nsecsElapsed() / 1e9;
    const double mib = size / 1048576.0;
    std::printf("size            %.0f MiB\n", mib);
    std::printf("qor_httpdownload %8.1f MiB/s (%.2f s)\n", mib / qorSeconds, qorSeconds);
    std::printf("curl             %8.1f MiB/s (%.2f s)\n", mib / curlSeconds, curlSeconds);
    std::printf("ratio            %8.2f of curl\n", curlSeconds / qorSeconds);

    const QString base = QString("http://127.0.0.1:%1").arg(server.port());
    const QList<QPair<QString, QString>> memoryCases = {
        {"4 GiB announced", base + "/announce"},
        {"no length, 400 MiB", base + "/nolength?mib=400"},
        {"no length, 600 MiB", base + "/nolength?mib=600"},
    };
    std::printf("memory download (cap 512 MiB)   bytes taken    peak RSS MiB\n");
    for (const auto& c : memoryCases) {
        PeerProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {"--memory-child", c.second, "--app", work.filePath("app")});
        if (!child.waitForFinished(-1) || child.exitCode() != 0) {
            std::fprintf(stderr, "memory download %s: the child failed\n", qPrintable(c.first));
            return 1;
        }
        const QList<QByteArray> figures = child.readAllStandardOutput().trimmed().split(' ');
        const qint64 got = figures.value(0).toLongLong();
        std::printf("%-31s %11s %15.1f\n", qPrintable(c.first),
                    got < 0 ? "refused" : qPrintable(QString::number(got)), figures.value(1).toLongLong() / 1024.0);
    }

    const qint64 slowSize = parser.value("slow-mib").toLongLong() * 1024 * 1024;
    if (slowSize <= 0)
        return 0;
    const double rate = parser.value("disk-mbps").toDouble() * 1e6;
    if (!makeFile(work.filePath("source.bin"), slowSize)) {
        std::fprintf(stderr, "cannot prepare the file for the slow disk\n");
        return 1;
    }
    SlowDisk disk;
    const QString mounted = disk.mount(work.filePath("slow-backing"), work.filePath("slow"), rate);
    if (!mounted.isEmpty()) {
        std::fprintf(stderr, "no slow disk: %s\n", qPrintable(mounted));
        return 1;
    }
    std::printf("file download onto a disk of %.0f MB/s, %lld MiB   peak RSS MiB    seconds\n", rate / 1e6,
                slowSize >> 20);
    double seconds = 0;
    const long qorPeak = peakOfChild(QCoreApplication::applicationFilePath(),
                                     {"--file-child", url, "--into", work.filePath("slow"), "--app", work.filePath("app")},
                                     &seconds);
    if (qorPeak < 0 || QFileInfo(work.filePath("slow/source.bin")).size() != slowSize) {
        std::fprintf(stderr, "qor_httpdownload onto the slow disk failed\n");
        return 1;
    }
    std::printf("%-46s %12.1f %10.1f\n", "qor_httpdownload", qorPeak / 1024.0, seconds);
    QFile::remove(work.filePath("slow/source.bin"));
    const long curlPeak = peakOfChild("curl", {"-s", "-o", work.filePath("slow/curl.bin"), url}, &seconds);
    if (curlPeak < 0 || QFileInfo(work.filePath("slow/curl.bin")).size() != slowSize) {
        std::fprintf(stderr, "curl onto the slow disk failed\n");
        return 1;
    }
    std::printf("%-46s %12.1f %10.1f\n", "curl", curlPeak / 1024.0, seconds);
    QFile::remove(work.filePath("slow/curl.bin"));
    return 0;
}
