#pragma once

// What the download benchmarks share: the file they serve, the run of a
// contender's program with what the kernel counted of it, and the median of
// their rounds. Header-only; not a program of its own.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace download_bench {

// A file of `size` random bytes (the same ones every run); its md5 in hex
// into *md5 when asked.
inline bool makeFile(const QString &path, qint64 size, QByteArray *md5 = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    std::mt19937_64 random(20240611);
    std::vector<quint64> block(1 << 17); // 1 MiB
    for (qint64 written = 0; written < size;) {
        for (auto &word : block)
            word = random();
        const qint64 n = std::min<qint64>(size - written, qint64(block.size() * sizeof(quint64)));
        if (file.write(reinterpret_cast<const char *>(block.data()), n) != n)
            return false;
        if (md5)
            hash.addData(reinterpret_cast<const char *>(block.data()), int(n));
        written += n;
    }
    if (md5)
        *md5 = hash.result().toHex();
    return file.flush();
}

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ProgramRun {
    double seconds = -1; // negative: it failed (not started, or an exit status other than 0)
    double cpuSeconds = 0; // user and system
    double peakMiB = 0; // peak resident memory
};

// Runs a program (found on PATH) to its end.
inline ProgramRun runProgram(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ProgramRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.seconds = secondsSince(start);
        run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        run.peakMiB = usage.ru_maxrss / 1024.0;
    }
    return run;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace download_bench
