// Runs one request or download through IWebClient with a chosen transport and
// prints the result, the HTTP code and the error number.
//
//   webclient_probe [-t socket|wininet|winhttp] [-m get|post|file|memory]
//                   [-d BODY] [-H "Name: value"]... [-o PATH]
//                   [--timeouts CONNECT,SEND,RECEIVE] [--progress] URL
//
// The status lines come first; the body of get, post and memory follows them
// after an empty line, or goes to -o PATH. Exit code 0 on success, 1 when the
// operation failed, 2 for bad arguments.

#include <command_line.h>
#include <IWebClient.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Prints each progress call as one line, "progress: state S total T done D", and never asks to
// cancel, so a download with --progress always runs to its end; the first argument is ignored and
// both byte counts print with no decimals (200000.0 prints as "200000").
class PrintingCallback : public DownloadProgressCallback
{
public:
    void OnDownloadProgress(int, int state, double total, double done) override
    {
        std::printf("progress: state %d total %.0f done %.0f\n", state, total, done);
    }
    bool IsCancelled() override { return false; }
};

// Takes a transport's name or its digit; anything else gives -1, which main turns into the usage
// text and exit code 2 (for example "carrier-pigeon").
int transportNumber(const QString &name)
{
    if (name == "socket" || name == "0")
        return TRANSPORT_SOCKET;
    if (name == "wininet" || name == "1")
        return TRANSPORT_WININET;
    if (name == "winhttp" || name == "2")
        return TRANSPORT_WINHTTP;
    return -1;
}

// Prints the problem and then the help text to standard error and returns 2, so each argument
// check can end main with one return statement.
int usage(const QCommandLineParser &parser, const char *problem)
{
    std::fprintf(stderr, "webclient_probe: %s\n\n%s", problem, qPrintable(parser.helpText()));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Runs one request or download through IWebClient.");
    parser.addHelpOption();
    parser.addOptions({
        {{"t", "transport"}, "socket, wininet (default) or winhttp.", "transport", "wininet"},
        {{"m", "mode"}, "get (default), post, file or memory.", "mode", "get"},
        {{"d", "data"}, "Body of a post.", "body"},
        {{"H", "header"}, "Header \"Name: value\" to add (repeatable).", "header"},
        {{"o", "output"}, "File for the download (mode file) or the body.", "path"},
        {"timeouts", "WinHTTP time-outs in ms: connect,send,receive.", "list"},
        {"progress", "Print the progress callback's calls."},
    });
    parser.addPositionalArgument("url", "The URL.");
    CommandLine::process(parser, app.arguments());

    const QStringList args = parser.positionalArguments();
    // The checks run in a fixed order: URL count, transport, mode, socket with get or post, then
    // file without -o; the first one that fails decides the message, and each of them exits 2.
    if (args.size() != 1)
        return usage(parser, "one URL is needed");
    const int transport = transportNumber(parser.value("transport"));
    const QString mode = parser.value("mode");
    if (transport < 0)
        return usage(parser, "unknown transport");
    if (mode != "get" && mode != "post" && mode != "file" && mode != "memory")
        return usage(parser, "unknown mode");
    if ((mode == "get" || mode == "post") && transport == TRANSPORT_SOCKET)
        return usage(parser, "the socket transport only downloads (file or memory)");
    if (mode == "file" && !parser.isSet("output"))
        return usage(parser, "mode file needs -o PATH");

    // The socket transport needs its socket layer set up before the client is made; it is taken
    // down again after Release at the end.
    if (transport == TRANSPORT_SOCKET)
        InitWSASocket();
    IWebClientBase *client = nullptr;
    // A failure here exits 1 rather than 2, because the arguments themselves were accepted.
    if (!CreateInstance(&client, transport)) {
        std::fprintf(stderr, "webclient_probe: CreateInstance failed\n");
        return 1;
    }
    // Each header is split at its first colon and both halves are trimmed, so "Name: a: b" becomes
    // "Name" and "a: b"; a header with no colon, or one that starts with a colon, is skipped
    // without any message.
    for (const QString &header : parser.values("header")) {
        const int colon = header.indexOf(':');
        if (colon > 0)
            client->AddHeader(header.left(colon).trimmed().toUtf8().constData(),
                              header.mid(colon + 1).trimmed().toUtf8().constData());
    }
    // The callback lives on main's stack, so it outlives the client, which is released only at the
    // end.
    PrintingCallback callback;
    if (parser.isSet("progress"))
        client->SetDownloadCallback(&callback, 0);
    // The time-outs are applied only with winhttp and are ignored with any other transport; parts
    // that are not numbers become 0 through toInt.
    if (parser.isSet("timeouts") && transport == TRANSPORT_WINHTTP) {
        const QStringList ms = parser.value("timeouts").split(',');
        if (ms.size() != 3)
            return usage(parser, "--timeouts takes three numbers");
        static_cast<IWinHttp *>(client)->SetTimeOut(ms[0].toInt(), ms[1].toInt(), ms[2].toInt());
    }

    const std::wstring url = args.first().toStdWString();
    bool ok = false;
    std::string body;
    // The body is sent only when -d is given, otherwise a null pointer goes; success is judged by
    // the error code being HIE_NONE, not by the text that comes back.
    if (mode == "get" || mode == "post") {
        const QByteArray data = parser.value("data").toUtf8();
        body = static_cast<IWininetHttp *>(client)->Request(
            url.c_str(), mode == "post", parser.isSet("data") ? data.constData() : nullptr,
            static_cast<const wchar_t *>(nullptr));
        ok = client->GetErrorCode() == HIE_NONE;
    } else if (mode == "file") {
        ok = client->DownloadFile(url.c_str(), parser.value("output").toStdWString().c_str());
    } else {
        // The buffer is copied into body and then freed with std::free; on failure nothing is
        // copied and nothing is freed.
        void *buffer = nullptr;
        unsigned size = 0;
        ok = client->DownloadToMemory(url.c_str(), &buffer, &size);
        if (ok) {
            body.assign(static_cast<const char *>(buffer), size);
            std::free(buffer);
        }
    }

    // The status lines are all printed before any body, which is what lets the test find them in
    // order.
    const int error = client->GetErrorCode();
    std::printf("result: %s\n", ok ? "true" : "false");
    std::printf("http code: %d\n", client->GetHttpCode());
    std::printf("error: %d (%s)\n", error, HttpInterfaceErrorText(error));
    // In file mode the data went to -o, so no byte count and no body are printed; otherwise the
    // body goes to -o when it is given, or else to standard output after an empty line.
    if (mode != "file") {
        std::printf("bytes: %zu\n", body.size());
        if (parser.isSet("output")) {
            QFile out(parser.value("output"));
            // A failed write only prints a message; the exit code still follows ok alone.
            if (!out.open(QIODevice::WriteOnly) || out.write(body.data(), qint64(body.size())) < 0)
                std::fprintf(stderr, "webclient_probe: cannot write %s\n", qPrintable(out.fileName()));
        } else {
            std::printf("\n");
            std::fwrite(body.data(), 1, body.size(), stdout);
        }
    }
    client->Release();
    if (transport == TRANSPORT_SOCKET)
        UninitWSASocket();
    return ok ? 0 : 1;
}
