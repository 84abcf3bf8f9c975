// Masks texts of N MiB for a log line, each form several times, and prints
// the best time of each beside a plain copy of the same bytes: the masker
// must cost time in proportion to a text's size, whatever the text holds.
//
//   log_mask_bench [--mib N] [--runs N]
//
// Forms: a web API answer of plain job records; an answer whose one string
// is "a=" pairs with nested percent escapes; an answer of signed links (as
// logged, at most 8 KiB of output, and walked whole); the same pairs and
// links as texts of ours (a request body, a file name); a link made of
// "a://b/" again and again (a URL in every part of its path) beside one plain
// link of the same size, as a download's request line logs them.

#include "command_line.h"
#include "log_mask.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "usage: log_mask_bench [--mib N] [--runs N]\n"
                      "Masks texts of N MiB (default 4) for a log line, each form N times (default 3), and\n"
                      "prints the best time of each beside a plain copy of the same bytes.\n"
                      "  -h, --help   show this text and do nothing\n";

std::string jobAnswer(std::size_t size)
{
    std::string out = R"({"ret":0,"data":{"jobs":[)";
    for (int i = 0; out.size() < size; ++i)
        out += R"({"id":)" + std::to_string(100000 + i) + R"(,"name":"scene )" + std::to_string(i)
            + R"(.max","status":2,"progress":"50","user":"u","create_time":"2024-01-01 12:00:00"},)";
    out += R"({"id":0}]}})";
    return out;
}

// "a=%2525%2561&" again and again: each pair's value decodes to another
// escape, which decodes to the next.
std::string nestedPairs(std::size_t size)
{
    std::string pairs;
    while (pairs.size() < size)
        pairs += "a=%2525%2561&";
    return pairs;
}

std::string linkAnswer(std::size_t size)
{
    std::string out = R"({"ret":0,"data":[)";
    for (int i = 0; out.size() < size; ++i)
        out += R"({"frame_id":)" + std::to_string(i)
            + R"(,"url":"https://out.s3.test/j/1/f.exr?X-Amz-Credential=AKIA%2F1&X-Amz-Signature=5a5a5a5a&a=%2541"},)";
    out += R"({"frame_id":0}]})";
    return out;
}

// "a://b/" again and again: every part of the path is a URL of its own.
std::string linkOfLinks(std::size_t size)
{
    std::string out;
    out.reserve(size + 6);
    while (out.size() < size)
        out += "a://b/";
    return out;
}

std::string plainLink(std::size_t size)
{
    std::string out = "https://h.test/";
    out.resize(std::max(size, out.size()), 'a');
    return out;
}

constexpr std::size_t kWhole = std::size_t(-1);

double bestSeconds(int runs, const std::function<std::size_t()>& work)
{
    double best = 1e300;
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        sink += work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return sink == std::size_t(-1) ? 0 : best;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const CommandLine::Options given = CommandLine::parse(CommandLine::arguments(argc, argv), {}, {"--mib", "--runs"});
    if (const int code = CommandLine::usageExit(given, "log_mask_bench", kUsage); code >= 0)
        return code;
    const std::size_t size = std::size_t(given.value("--mib", "4").toInt()) << 20;
    const int runs = qMax(1, given.value("--runs", "3").toInt());
    const std::string pairs = nestedPairs(size);
    const std::string pairsAnswer = R"({"ret":0,"data":")" + pairs + R"("})";
    const struct {
        const char* name;
        std::string text;
        std::function<std::string(std::string_view)> mask;
    } forms[] = {
        // As logged: the walk stops after 8 KiB of output...
        {"answer, job records (peerText)", jobAnswer(size), [](std::string_view t) { return log_mask::peerText(t); }},
        {"answer, nested escapes (peerText)", pairsAnswer, [](std::string_view t) { return log_mask::peerText(t); }},
        // ... and walked whole.
        {"answer, job records, whole", jobAnswer(size), [](std::string_view t) { return log_mask::peerText(t, kWhole); }},
        {"answer, signed links, whole", linkAnswer(size), [](std::string_view t) { return log_mask::peerText(t, kWhole); }},
        {"ours, nested escapes (ownText)", pairs, [](std::string_view t) { return log_mask::ownText(t); }},
        {"ours, signed links (ownText)", linkAnswer(size), [](std::string_view t) { return log_mask::ownText(t); }},
        {"a name, nested escapes (nameText)", pairs, [](std::string_view t) { return log_mask::nameText(t); }},
        {"ours, a link of links (ownText)", linkOfLinks(size), [](std::string_view t) { return log_mask::ownText(t); }},
        {"ours, one plain link (ownText)", plainLink(size), [](std::string_view t) { return log_mask::ownText(t); }},
        {"a name, a link of links (nameText)", linkOfLinks(size), [](std::string_view t) { return log_mask::nameText(t); }},
    };
    std::printf("%-36s %10s %10s %8s\n", "form", "masked s", "copy s", "ratio");
    for (const auto& form : forms) {
        const double masked = bestSeconds(runs, [&] { return form.mask(form.text).size(); });
        const double copied = bestSeconds(runs, [&] {
            std::vector<char> copy(form.text.size());
            std::memcpy(copy.data(), form.text.data(), form.text.size());
            return std::size_t(copy.back());
        });
        std::printf("%-36s %10.3f %10.4f %8.0f\n", form.name, masked, copied, masked / copied);
    }
    return 0;
}
