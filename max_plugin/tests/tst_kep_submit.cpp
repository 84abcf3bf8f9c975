// The submission from Submit to the client's answer: real 7z behind the
// data folder's 7z.exe wrapper, and a listener on 127.0.0.1 standing for the
// desktop client.

#include "main_panel.h"
#include "md5.h"
#include "panel_state.h"
#include "plugin.h"
#include "profiles.h"
#include "settings.h"
#include "submission.h"

#include "maxsdk_host.h"
#include "minwin_host.h"
#include "process_layer.h"

#include "kep_test_text.h"

#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <atomic>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// One connection at a time: records the raw request, then plays the answer.
class Listener
{
public:
    // first is sent at once. second, if not empty, follows after pauseMs milliseconds, so the
    // client can receive the answer in two parts.
    struct Reply {
        QByteArray first;
        int pauseMs = 0;
        QByteArray second;
        bool silent = false; // say nothing and keep the connection until stopped
        bool gated = false;  // answer only once open() was called
    };

    // Binds port 0 on loopback, so the kernel picks a free port, and getsockname reads that port
    // back. The thread starts last, once m_fd and m_port are set.
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_fd, 4);
        m_thread = std::thread([this] { run(); });
    }
    ~Listener()
    {
        // m_stop is set before the socket is shut down. Once accept fails, run returns instead of
        // waiting for another connection.
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }
    // m_reply is copied by the listener thread, so it is written under the same mutex.
    void setReply(const Reply &r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reply = r;
    }
    // Returns a copy taken under the lock, so the caller can iterate it while the thread appends.
    QList<QByteArray> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Releases one gated answer; run clears the gate after each connection, so every gated reply
    // needs its own open.
    void open() { m_gate = true; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

private:
    // Serves one connection at a time. It reads until the header and the full body are in, records
    // the request, then answers as m_reply says and closes. A 5 s receive timeout ends the reading
    // of a client that stops sending.
    void run()
    {
        while (!m_stop) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            timeval tv{5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            QByteArray request;
            char buffer[4096];
            for (int i = 0; i < 1000; ++i) {
                const int header = request.indexOf("\r\n\r\n");
                if (header >= 0) {
                    const int at = request.indexOf("Content-Length: ");
                    // For "Content-Length: 42\r\n", at points at the 'C', and the 16 characters of
                    // the prefix are skipped. The digits run up to the next CRLF, so length is 42.
                    const int length = request.mid(at + 16, request.indexOf("\r\n", at) - at - 16).toInt();
                    // header + 4 is where the body starts; reading stops once the body holds
                    // length bytes.
                    if (request.size() >= header + 4 + length)
                        break;
                }
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                // Zero or less means the peer closed, an error occurred or the 5 s timeout
                // expired; the request is kept as far as it came.
                if (n <= 0)
                    break;
                request.append(buffer, int(n));
            }
            Reply reply;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests << request;
                // The reply is copied under the lock, so a setReply from the test thread during
                // the answer does not change it halfway.
                reply = m_reply;
            }
            // A gated reply waits up to 1000 rounds of 10 ms for open().
            for (int i = 0; reply.gated && !m_gate && i < 1000; ++i) // at most 10 s
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            m_gate = false;
            // Silent: the thread polls every 10 ms for up to 600 rounds. It stops when the socket
            // is readable but recv gives nothing, which means the client has closed.
            if (reply.silent) {
                // Until the client gives up and closes, at most 6 s.
                for (int i = 0; i < 600 && !m_stop; ++i) {
                    pollfd p{c, POLLIN, 0};
                    if (::poll(&p, 1, 10) > 0 && ::recv(c, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
                        break;
                }
            } else {
                ::send(c, reply.first.constData(), size_t(reply.first.size()), MSG_NOSIGNAL);
                if (!reply.second.isEmpty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
                    ::send(c, reply.second.constData(), size_t(reply.second.size()), MSG_NOSIGNAL);
                }
            }
            ::close(c);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    // These two flags are atomic because the test thread sets them while run reads them. m_mutex
    // guards m_reply and m_requests.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_gate{false};
    std::mutex m_mutex;
    Reply m_reply;
    QList<QByteArray> m_requests;
    std::thread m_thread;
};

// Content-Length is the JSON's size in bytes, so a UTF-8 body is counted correctly.
QByteArray httpAnswer(const QByteArray &json)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
           + "\r\n\r\n" + json;
}

// Parses what follows the blank line as a JSON object; text that does not parse gives an empty
// object.
QJsonObject bodyOf(const QByteArray &request)
{
    return QJsonDocument::fromJson(request.mid(request.indexOf("\r\n\r\n") + 4)).object();
}

bool validUtf8(const QByteArray &bytes)
{
    // invalidChars counts input that UTF-8 decoding rejected, so zero means the bytes are valid
    // UTF-8.
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0;
}

// One row per host build: the submission runs as each year's library.
void yearRows()
{
    QTest::addColumn<int>("year");
    // Fifteen rows, 2012 to 2026, each named by its year.
    for (int year = 2012; year <= 2026; ++year)
        QTest::newRow(qPrintable(QString::number(year))) << year;
}

// The oldest build, with its older ways, and the newest.
void oldestAndNewestRows()
{
    QTest::addColumn<int>("year");
    for (int year : {2012, 2026})
        QTest::newRow(qPrintable(QString::number(year))) << year;
}

// The scene fixture's analysis: one camera, frame 0.
QJsonObject sceneAnalysis(const QString &version = "2026")
{
    // Every value is a string, as in the scene fixture. version also sets app_version, so both
    // match the year under test.
    return QJsonObject{{"version", version}, {"app_version", version},
                       {"cameras", QJsonArray{QJsonObject{{"name", "Camera001"}}}},
                       {"image_width", "640"}, {"image_height", "480"}, {"start_frame", "0"},
                       {"image_format", "png"}, {"gamma_out", "2.2"}};
}

minwin::Action action(minwin::Action::Kind kind, int dialog, int control = 0)
{
    minwin::Action a;
    a.kind = kind;
    a.dialog = dialog;
    a.control = control;
    return a;
}

} // namespace

class TestKepSubmit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void md5Vectors_data();
    void md5Vectors();
    void baseNames_data();
    void baseNames();
    void frameNumbers_data();
    void frameNumbers();
    void submitToClient_data();
    void submitToClient();
    void answers_data();
    void answers();
    void sevenZipFailures_data();
    void sevenZipFailures();
    void listedAccountArchive_data();
    void listedAccountArchive();
    void blockModeJobFile_data();
    void blockModeJobFile();
    void photonRatioJobFile_data();
    void photonRatioJobFile();
    void virusCheckBackup_data();
    void virusCheckBackup();
    void jobFolderBlocked_data();
    void jobFolderBlocked();
    void negativeFrameStops_data();
    void negativeFrameStops();
    void escapeHeldAndSecondSubmit_data();
    void escapeHeldAndSecondSubmit();
    void cancelSevenZipThatNeverEnds_data();
    void cancelSevenZipThatNeverEnds();
    void whatSevenZipStartedEndsWithIt_data();
    void whatSevenZipStartedEndsWithIt();
    void saveQuestionCancelled_data();
    void saveQuestionCancelled();
    void archiveMustHoldScene_data();
    void archiveMustHoldScene();
    void jobFileNotWritten_data();
    void jobFileNotWritten();
    void pathsOnCommandLine_data();
    void pathsOnCommandLine();
    void longScenePath_data();
    void longScenePath();
    void noListener_data();
    void noListener();
    void archiveStaysOnlyWithTheClient_data();
    void archiveStaysOnlyWithTheClient();
    void peerTextLogged_data();
    void peerTextLogged();

private:
    // The library of that year gives the resources; the core runs as that build.
    void useYear(int year);
    void setUpDataFolder(const QString &common);
    void writeIni(const QStringList &extra = {});
    void writeWrapper(const QByteArray &script);
    void writeScene(const QJsonObject &analysis, const QString &name = "hall.max");
    // The client's shared memory: a listed account and its save path.
    void publishUser(const QByteArray &account, const QString &savePath);
    void unpublishUser();
    // The last "a" command line given to 7z.exe.
    QString lastPackCommand() const;
    // Opens the panel, runs `before`, presses Submit and waits for the worker.
    // Returns whether the panel was still open when the worker had ended.
    bool submit(std::function<void(HWND)> before = nullptr, std::function<void(HWND)> after = nullptr,
                std::function<void()> during = nullptr);
    QStringList boxTexts() const;
    QString jobFolder(const QString &job, int year = 2026) const;
    // The folder a submission of hall.max packs into, made anew with an
    // archive of someone else's in it; `listed`: a listed account's save
    // path, published (unpublishUser() ends it).
    QString archiveFolderWithOthers(int year, bool listed = false);
    // Whether that archive is still there, as it was, and nothing beside it.
    void onlyOthersArchiveLeft(const QString &folder);

    QTemporaryDir m_dir;
    QString m_common, m_local, m_scene;
    // The 2026 library, loaded in initTestCase and restored as g_hInstance by cleanup.
    HMODULE m_module = nullptr;
    // Libraries already loaded, by year, so each year's library is loaded only once in the whole
    // run.
    std::map<int, HMODULE> m_modules;
    std::unique_ptr<Listener> m_listener;
    // The message-box observer may run on a thread other than the test's, so the list is guarded.
    std::mutex m_boxMutex;
    QStringList m_boxesOverWaitBox; // message boxes shown while the wait box was up
};

// Creates empty script files so checks for their presence pass. Both the _UTF8 names and the plain
// .ms names exist, since virusCheckBackup expects the plain ones from the 2012 build.
void TestKepSubmit::setUpDataFolder(const QString &common)
{
    QVERIFY(QDir().mkpath(common + "/KEP Rendering/script"));
    QVERIFY(QDir().mkpath(common + "/KEP Rendering/7-Zip"));
    for (const char *name : {"MaxRenderGlobalsParser.mse", "KepAntivirusAdsl_UTF8.ms", "KepAntivirusAlc_UTF8.ms",
                             "KepAntivirusCrp_UTF8.ms", "KepAntivirusAdsl.ms", "KepAntivirusAlc.ms",
                             "KepAntivirusCrp.ms"}) {
        QFile f(common + "/KEP Rendering/script/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

// Points both special folders and the shared-memory prefix at test locations before any library is
// loaded. The listener is made before the first init, so writeIni can put its port in the ini.
void TestKepSubmit::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_common = m_dir.filePath("common");
    m_local = m_dir.filePath("local");
    setUpDataFolder(m_common);
    QVERIFY(QDir().mkpath(m_local));
    QVERIFY(QDir().mkpath(m_dir.filePath("scenes")));
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_common.toStdString());
    minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, m_local.toStdString());
    minwin::SetSharedMemoryPrefix("tst_kep_submit_" + std::to_string(getpid()) + "_");
    minwin::SetIdleTimeout(30000);
    m_module = LoadLibraryW(u16(QOR_BINARY_DIR "/bin/KEP_Rendering_2026.so").c_str());
    QVERIFY(m_module);
    m_modules[2026] = m_module;
    g_hInstance = m_module;
    m_listener = std::make_unique<Listener>();
    SetPackageSettleForTest(0);
    // A message of the worker is shown only once the wait box has been told
    // to go (or hides for a question).
    minwin::SetMessageBoxObserver([this](const minwin::MessageBoxRecord &box) {
        const PanelState &state = GetPanelState();
        // A box counts only while the wait box runs and has been told neither to close nor to
        // hide; cleanup fails the test if any such box was seen.
        if (state.waitBoxStatus == ThreadRunning && !state.waitBoxClose && !state.waitBoxHide) {
            std::lock_guard<std::mutex> lock(m_boxMutex);
            m_boxesOverWaitBox << qs(box.text);
        }
    });
}

void TestKepSubmit::useYear(int year)
{
    // The map entry is held by reference, so a first load is stored in the map for later rows.
    HMODULE &module = m_modules[year];
    if (!module)
        module = LoadLibraryW(u16(QString(QOR_BINARY_DIR "/bin/KEP_Rendering_%1.so").arg(year)).c_str());
    QVERIFY(module);
    g_hInstance = module;
    // g_hInstance and the active profile are set together; the resources of one year must not mix
    // with the core of another.
    SetActiveProfile(year);
}

// Undoes what single tests change: the profile, the module, and both special folders, which
// virusCheckBackup, jobFolderBlocked and pathsOnCommandLine point elsewhere. It then fails the
// test if a message showed over the wait box.
void TestKepSubmit::cleanup()
{
    SetActiveProfile(2026);
    g_hInstance = m_module;
    m_common = m_dir.filePath("common");
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_common.toStdString());
    minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, m_local.toStdString());
    std::lock_guard<std::mutex> lock(m_boxMutex);
    QVERIFY2(m_boxesOverWaitBox.isEmpty(), qPrintable(m_boxesOverWaitBox.join(" | ")));
}

void TestKepSubmit::init()
{
    // Job folders of earlier cases would hide a job file that was not written.
    QDir(m_dir.filePath("scenes")).removeRecursively();
    QVERIFY(QDir().mkpath(m_dir.filePath("scenes")));
    QDir(m_local + "/KEPCLOUD Render Farm For Effect").removeRecursively();
    // Resets the host, the dialog script, recorded boxes and failures, so each row sees only its
    // own calls.
    maxhost::Reset();
    minwin::ClearScript();
    minwin::ClearMessageBoxes();
    minwin::ClearFailures();
    {
        std::lock_guard<std::mutex> lock(m_boxMutex);
        m_boxesOverWaitBox.clear();
    }
    m_listener->clear();
    // By default the client accepts with code 10001, which closes the panel.
    Listener::Reply accepted;
    accepted.first = httpAnswer("{\"ret\": 10001}");
    m_listener->setReply(accepted);
    writeIni();
    // 7z.exe takes Unicode command lines: the real 7z reads its arguments as
    // UTF-8. The listing after packing is read back, so only "a" is quiet.
    writeWrapper("#!/bin/sh\nexport LC_ALL=C.UTF-8\n[ \"$1\" = l ] && exec 7z \"$@\"\nexec 7z \"$@\" > /dev/null\n");
    writeScene(sceneAnalysis());
    // Starts idle, so submit's wait does not stop on a state a previous row left.
    GetPanelState().submitStatus = ThreadIdle;
}

void TestKepSubmit::writeIni(const QStringList &extra)
{
    QFile f(m_common + "/KEP Rendering/script/qor_plugin.ini");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // With no extra lines, join gives an empty string, so the file ends with one blank CRLF line;
    // the port is 0 only before a listener exists.
    f.write(("[general]\r\nip=192.0.2.7\r\nport=" + QString::number(m_listener ? m_listener->port() : 0)
             + "\r\nlowerversion=1.3.7\r\n" + extra.join("\r\n") + "\r\n").toUtf8());
}

void TestKepSubmit::writeWrapper(const QByteArray &script)
{
    // The executable that the plugin starts as 7z.exe is a shell script run by its shebang, so it
    // must have the owner's execute bit.
    QFile f(m_common + "/KEP Rendering/7-Zip/7z.exe");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(script);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The scene file is JSON, with the parser's analysis under "analysis". The host is told it is the
// open file, and name may include subfolders below scenes/.
void TestKepSubmit::writeScene(const QJsonObject &analysis, const QString &name)
{
    m_scene = m_dir.filePath("scenes/" + name);
    QFile f(m_scene);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(QJsonObject{{"analysis", analysis}}).toJson());
    maxhost::SetCurrentFile(m_scene.toStdString());
}

void TestKepSubmit::publishUser(const QByteArray &account, const QString &savePath)
{
    // No ftruncate is needed: writing at offset 0 grows the object to the text's length.
    auto block = [&](const char *name, const QByteArray &text) {
        const std::string shm = minwin::SharedMemoryName(u16(name));
        const int fd = shm_open(shm.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(write(fd, text.constData(), size_t(text.size())), ssize_t(text.size()));
        close(fd);
    };
    // The NUL is appended, because these blocks are read up to their terminator.
    block("KEPLORA_USERNAME_DATA", account + '\0');
    block("KEPLORA_PLUGIN_SAVE_PATH", savePath.toUtf8() + '\0');
}

// Called even where nothing was published; shm_unlink of a missing name just fails.
void TestKepSubmit::unpublishUser()
{
    shm_unlink(minwin::SharedMemoryName(u"KEPLORA_USERNAME_DATA").c_str());
    shm_unlink(minwin::SharedMemoryName(u"KEPLORA_PLUGIN_SAVE_PATH").c_str());
}

// Searches from the newest command line and matches the closing quote of the program path followed
// by "a ", the pack command, not the listing.
QString TestKepSubmit::lastPackCommand() const
{
    const auto lines = minwin::ProcessCommandLines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (qs(*it).contains("7z.exe\" a "))
            return qs(*it);
    }
    return QString();
}

// Builds up to 2024 put the job folder beside the scene; later builds put it under the local
// application data cache. For "hall.max" and 2024 this gives scenes/hall.max_plugin_output.
QString TestKepSubmit::jobFolder(const QString &job, int year) const
{
    if (year <= 2024)
        return m_dir.filePath("scenes/" + job + "_plugin_output");
    return m_local + "/KEPCLOUD Render Farm For Effect/cache/plugin_scenes/" + job + "_plugin_output";
}

// Queues a script for the modal panel, opens it, and returns when it closes. The wait step
// re-queues itself every 5 ms, for at most 6000 rounds, so the panel's loop keeps running while
// the worker works. It sets open only if the panel is still up when the worker has finished; a
// panel closed by the plugin never runs it.
bool TestKepSubmit::submit(std::function<void(HWND)> before, std::function<void(HWND)> after,
                           std::function<void()> during)
{
    bool open = false;
    // The wait step must queue itself again, so it lives in a shared_ptr that it captures. That
    // cycle is broken at the end.
    auto wait = std::make_shared<std::function<void(HWND)>>();
    int rounds = 0;
    *wait = [&, wait](HWND dlg) {
        // Polls without blocking the panel: the worker needs its loop.
        if (GetPanelState().submitStatus != ThreadFinished && ++rounds < 6000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            minwin::Action again = action(minwin::Action::Call, 102);
            again.call = *wait;
            minwin::PushAction(again);
            return;
        }
        open = true;
        if (after)
            after(dlg);
        // Cancel closes the panel the test opened, so OpenMainPanel can return.
        minwin::PushAction(action(minwin::Action::Cancel, 102));
    };
    minwin::Action start = action(minwin::Action::Call, 102);
    start.call = [&, wait](HWND dlg) {
        // The order is all cameras, then the row's before, then Submit, then the row's during,
        // then the first wait step.
        minwin::PushAction(action(minwin::Action::Click, 102, 1029)); // all cameras
        if (before)
            before(dlg);
        minwin::PushAction(action(minwin::Action::Click, 102, 1005));
        if (during)
            during();
        minwin::Action w = action(minwin::Action::Call, 102);
        w.call = *wait;
        minwin::PushAction(w);
    };
    minwin::PushAction(start);
    // Returns only when the panel's modal loop ends.
    OpenMainPanel(GetConfigMgr());
    // The worker may still be finishing after a panel that it closed.
    for (int i = 0; i < 6000 && GetPanelState().submitStatus == ThreadRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 6000 && GetPanelState().waitBoxStatus == ThreadRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Drops any queued actions, such as a pending wait step, so they cannot run in the next row.
    minwin::ClearScript();
    *wait = nullptr; // it held itself
    return open;
}

// Returns an empty string on failure because QVERIFY returns from the function and cannot be used
// in one that returns a value; callers check the result. A listed account packs into its save path
// under the scene's base name, the others into the job folder's compress folder.
QString TestKepSubmit::archiveFolderWithOthers(int year, bool listed)
{
    const QString save = m_dir.filePath("save-others");
    QDir(save).removeRecursively();
    const QString folder = listed ? save + "/hall" : jobFolder("hall.max", year) + "/compress";
    if (!QDir().mkpath(folder))
        return QString();
    if (listed) {
        writeIni({"archive_accounts=20240001", "archive_secret=test-secret"});
        publishUser("20240001", save);
    }
    QFile others(folder + "/hall_others.7z");
    // The 22-byte text is checked whole, so onlyOthersArchiveLeft can later tell it was not
    // changed.
    if (!others.open(QIODevice::WriteOnly) || others.write("someone else's archive") != 22)
        return QString();
    return folder;
}

void TestKepSubmit::onlyOthersArchiveLeft(const QString &folder)
{
    // Hidden files are listed too, so a leftover dot-file of the run also fails the check.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"hall_others.7z"});
    QFile others(folder + "/hall_others.7z");
    QVERIFY(others.open(QIODevice::ReadOnly));
    QCOMPARE(others.readAll(), QByteArray("someone else's archive"));
}

QStringList TestKepSubmit::boxTexts() const
{
    QStringList out;
    for (const auto &b : minwin::MessageBoxes())
        out << qs(b.text);
    return out;
}

void TestKepSubmit::md5Vectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    // Known input and digest pairs. The empty row checks padding of zero-length input; the
    // 80-digit row spans more than one 64-byte block.
    QTest::newRow("empty") << QByteArray("") << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("a") << QByteArray("a") << QByteArray("0cc175b9c0f1b6a831c399e269772661");
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
    QTest::newRow("message digest") << QByteArray("message digest") << QByteArray("f96b697d7cb7938d525a2f31aaf161d0");
    QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz") << QByteArray("c3fcd3d76192e4007dfb496cca67e13b");
    QTest::newRow("alnum") << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                           << QByteArray("d174ab98d277d9f5a5611c2c9f419d9f");
    QTest::newRow("digits") << QByteArray("12345678901234567890123456789012345678901234567890123456789012345678901234567890")
                            << QByteArray("57edf4a22be3c955ac49da2e2107b67a");
}

void TestKepSubmit::md5Vectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    QCOMPARE(QByteArray::fromStdString(Md5(input.toStdString()).HexDigest()), digest);
}

void TestKepSubmit::baseNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("base");
    // Only the last extension goes: dots in folders are left alone, and both separators end the
    // folder part.
    QTest::newRow("two dots") << "D:\\jobs\\hall.final.max" << "hall.final";
    QTest::newRow("dot in folder") << "/data/x.y/scene" << "scene";
    QTest::newRow("plain") << "hall.max" << "hall";
}

void TestKepSubmit::baseNames()
{
    QFETCH(QString, path);
    QFETCH(QString, base);
    QCOMPARE(QString::fromStdString(SceneBaseName(path.toStdString())), base);
}

void TestKepSubmit::frameNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");
    // Read like strtol: leading blanks, an optional sign, then digits, stopping at the first other
    // character; "-0.5" stops at the dot and gives 0.
    QTest::newRow("plain") << "-1" << -1;
    QTest::newRow("blanks and sign") << " \t+12" << 12;
    QTest::newRow("trailing text") << "  -3abc" << -3;
    QTest::newRow("no digits") << "abc" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("sign only") << "-" << 0;
    QTest::newRow("fraction") << "-0.5" << 0;
}

void TestKepSubmit::frameNumbers()
{
    QFETCH(QString, text);
    QFETCH(int, number);
    QCOMPARE(FrameNumber(text.toStdString()), long(number));
}

void TestKepSubmit::submitToClient_data()
{
    yearRows();
}

// For each year, a submission of a scene and a camera with Chinese names. It checks the exact
// request, the client's message, the archive, the job file, the ini values written back, and that
// host calls stayed on the user-interface thread.
void TestKepSubmit::submitToClient()
{
    QFETCH(int, year);
    useYear(year);
    // A scene named in Chinese: the request and the job file carry it as UTF-8.
    const QString sceneName = QString::fromUtf8("大厅.max");
    // The camera in Chinese as well: the 2012 host hands it over in its code page.
    const QString cameraName = QString::fromUtf8("相机01");
    QJsonObject analysis = sceneAnalysis(QString::number(year));
    analysis.insert("cameras", QJsonArray{QJsonObject{{"name", cameraName}}});
    writeScene(analysis, sceneName);
    const int handlesBefore = minwin::OpenHandleCount();
    // The panel is closed by the worker after the 10001 answer, so submit returns false.
    QVERIFY(!submit()); // 10001 closes the panel
    // The worker closes each handle it opened.
    QCOMPARE(minwin::OpenHandleCount(), handlesBefore);
    const auto requests = m_listener->requests();
    QCOMPARE(requests.size(), 1);
    const QByteArray request = requests[0];
    const int split = request.indexOf("\r\n\r\n");
    // The header was cut before its blank line, so each line keeps its '\r' except the last, Host.
    const QList<QByteArray> lines = request.left(split).split('\n');
    const QByteArray body = request.mid(split + 4);
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QByteArray("POST / HTTP/1.1\r"));
    QCOMPARE(lines[1], QByteArray("Connection: Keep-Alive\r"));
    QCOMPARE(lines[2], QByteArray("Content-Type: application/json;charset=utf-8\r"));
    QCOMPARE(lines[3], QByteArray("User-Agent: A WinHTTP Program For Pellin Mill/1.0\r"));
    QCOMPARE(lines[4], "Content-Length: " + QByteArray::number(body.size()) + "\r");
    QCOMPARE(lines[5], "Host: 127.0.0.1:" + QByteArray::number(m_listener->port()));
    QVERIFY(validUtf8(body));
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    // The 2012 body has no save flag.
    const QStringList keys = year == 2012 ? QStringList{"compressPath", "filePath", "maxVersion", "scenePath"}
                                          : QStringList{"PLUGIN_SAVE_SCENE_FILE", "compressPath", "filePath",
                                                        "maxVersion", "scenePath"};
    // QJsonObject::keys comes sorted, so this checks the set of keys, not their order on the wire.
    QCOMPARE(json.keys(), keys);
    // The order is checked in the raw body because the parsed object would sort it anyway.
    QVERIFY(body.indexOf("compressPath") < body.indexOf("filePath")); // written sorted
    QCOMPARE(json.value("scenePath").toString(), m_scene);
    QCOMPARE(json.value("maxVersion").toString(), "3ds Max " + QString::number(year));
    if (year != 2012)
        QCOMPARE(json.value("PLUGIN_SAVE_SCENE_FILE").toInt(), 1);
    // The archive is named from the scene's base name plus a suffix, inside the job folder's
    // compress folder.
    QVERIFY(json.value("compressPath").toString().startsWith(jobFolder(sceneName, year) + QString::fromUtf8("/compress/大厅_")));
    QVERIFY(json.value("filePath").toString().startsWith(jobFolder(sceneName, year) + "/json/"));

    // Answer 10001: string 98 with an empty caption.
    QCOMPARE(boxTexts(), QStringList{str(98)});
    QCOMPARE(qs(minwin::MessageBoxes()[0].caption), QString());

    // The archive: the scene packed with LZMA2, without a password.
    QVERIFY(!lastPackCommand().isEmpty());
    QVERIFY(!lastPackCommand().contains(" -p"));
    QProcess list;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    list.setProcessEnvironment(env);
    // The -slt listing gives each entry's Path, Method and Encrypted lines, which are checked
    // below.
    list.start("7z", {"l", "-slt", json.value("compressPath").toString()});
    QVERIFY(list.waitForFinished(60000));
    const QString listing = QString::fromUtf8(list.readAllStandardOutput());
    QVERIFY2(listing.contains("Path = " + sceneName), qPrintable(listing));
    QVERIFY(listing.contains("Method = LZMA2"));
    QVERIFY(!listing.contains("Encrypted = +"));

    // The job file: UTF-8, the 2012 form without the render-mode name.
    QFile job(json.value("filePath").toString());
    QVERIFY(job.open(QIODevice::ReadOnly));
    const QByteArray jobText = job.readAll();
    QVERIFY(validUtf8(jobText));
    const QJsonObject doc = QJsonDocument::fromJson(jobText).object();
    QCOMPARE(doc.value("effect_render_mode").toString(), year == 2012 ? QString() : QString("base"));
    QCOMPARE(doc.value("enable_blocking").toInt(-1), 0);
    QCOMPARE(doc.value("cameras").toArray().size(), 1);
    QCOMPARE(doc.value("cameras").toArray()[0].toObject().value("name").toString(), cameraName);
    QCOMPARE(doc.value("name").toString(), m_scene);
    // Settings written back to the ini by the submission, with the values the test expects after
    // the default panel is submitted.
    QCOMPARE(qs(ReadPluginIniValue(u"IDC_SAVE_SCENE_FILE")), QString("1"));
    QCOMPARE(qs(ReadPluginIniValue(u"EDIT_AO_RADIUS")), QString("1000.0"));
    QCOMPARE(qs(ReadPluginIniValue(u"EDIT_AO_SUBDIVS")), QString("16"));
    QCOMPARE(qs(ReadPluginIniValue(u"EDIT_OUTPUT_GAMMA")), QString("2.2"));
    QCOMPARE(qs(ReadPluginIniValue(u"NOBLOCK")), QString("1"));
    QCOMPARE(qs(ReadPluginIniValue(u"THREEBLOCK")), QString("0"));
    QCOMPARE(qs(ReadPluginIniValue(u"REMBER_SETTING")), QString("0"));
    QCOMPARE(qs(ReadPluginIniValue(u"GI_SIZE")), QString("0"));

    // Host calls of the worker ran on the user-interface thread.
    for (const auto &call : maxhost::SdkCalls())
        QCOMPARE(call.thread, std::this_thread::get_id());
    // No stub call of the Windows layer reported a failure during the run.
    QVERIFY(minwin::Failures().empty());
}

void TestKepSubmit::answers_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("message"); // "" none; a number: that string
    QTest::addColumn<bool>("panelOpen");
    // The err bytes are UTF-8 and must appear in the message as the row's Chinese text.
    const QByteArray err = httpAnswer("{\"ret\": 10010, \"err\": \"\xE9\x94\x99\xE8\xAF\xAF\"}");
    // The err text is decoded from UTF-8 in every build, 2012 included.
    for (int year = 2012; year <= 2026; ++year) {
        QTest::newRow(qPrintable(QString("10010 with err %1").arg(year)))
            << year << err << 0 << QByteArray() << false << QString::fromUtf8("错误") << true;
    }
    for (int year : {2012, 2026}) {
        auto row = [year](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString("%1 %2").arg(name).arg(year)));
        };
        row("unknown code") << year << httpAnswer("{\"ret\": 12345}") << 0 << QByteArray() << false << "" << true;
        // A reply with no JSON object and an empty reply both end in message 44.
        row("no brace") << year << QByteArray("HTTP/1.1 500 Oops\r\n\r\n") << 0 << QByteArray() << false << "44" << true;
        row("closed") << year << QByteArray() << 0 << QByteArray() << false << "44" << true;
        // The reply is raw JSON with no HTTP header, split mid-number; the two parts joined read
        // 10001, so the panel closes with message 98.
        row("split in two") << year << QByteArray("{\"ret\": 100") << 200 << QByteArray("01}") << false << "98" << false;
        // Code 10002 gives message 54 even when the JSON is over 3 KiB.
        row("3 KiB of json") << year << QByteArray("{\"ret\": 10002, \"pad\": \"" + QByteArray(3072, 'x') + "\"}") << 0
                             << QByteArray() << false << "54" << true;
        // Silence also ends in message 44, once the two-second answer_timeout expires.
        row("silence") << year << QByteArray() << 0 << QByteArray() << true << "44" << true;
    }
}

void TestKepSubmit::answers()
{
    QFETCH(int, year);
    QFETCH(QByteArray, first);
    QFETCH(int, pauseMs);
    QFETCH(QByteArray, second);
    QFETCH(bool, silent);
    QFETCH(QString, message);
    QFETCH(bool, panelOpen);
    useYear(year);
    Listener::Reply reply;
    reply.first = first;
    reply.pauseMs = pauseMs;
    reply.second = second;
    reply.silent = silent;
    m_listener->setReply(reply);
    // The two-second timeout keeps the silence rows short; the listener holds a silent connection
    // for up to 6 s.
    writeIni({"answer_timeout=2"});
    bool submitEnabled = false;
    // The after callback reads whether Submit (1005) is enabled again once the worker has
    // finished.
    QCOMPARE(submit(nullptr, [&](HWND dlg) { submitEnabled = IsWindowEnabled(GetDlgItem(dlg, 1005)); }), panelOpen);
    QString expected = message;
    bool isNumber = false;
    const int id = message.toInt(&isNumber);
    if (isNumber)
        expected = str(id);
    // A message of digits names a string ID and is compared as that string; an empty message means
    // no box.
    QCOMPARE(boxTexts(), message.isEmpty() ? QStringList() : QStringList{expected});
    if (panelOpen)
        QVERIFY(submitEnabled); // controls enabled again
}

void TestKepSubmit::sevenZipFailures_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<QByteArray>("wrapper");
    for (int year = 2012; year <= 2026; ++year)
        QTest::newRow(qPrintable(QString("exit 2 %1").arg(year))) << year << QByteArray("#!/bin/sh\nexit 2\n");
    for (int year : {2012, 2026})
        QTest::newRow(qPrintable(QString("no archive %1").arg(year))) << year << QByteArray("#!/bin/sh\nexit 0\n");
    // Passes the listing on to the real 7z, so only the pack step is changed in these rows.
    const QByteArray real = "#!/bin/sh\nexport LC_ALL=C.UTF-8\n[ \"$1\" = l ] && exec 7z \"$@\"\n";
    // Root writes into any folder: 7z then runs without the capability that allows it.
    const QByteArray unprivileged = geteuid() == 0 ? "setpriv --bounding-set -dac_override " : "";
    for (int year : {2012, 2026}) {
        // The real 7z has written its archive when the failure comes.
        QTest::newRow(qPrintable(QString("archive written, exit 2 %1").arg(year)))
            << year << real + "7z \"$@\" > /dev/null\nexit 2\n";
        // The real 7z cannot write into the archive's folder.
        QTest::newRow(qPrintable(QString("read-only output %1").arg(year)))
            << year << real + "eval \"archive=\\\"\\${$(($# - 1))}\\\"\"\nfolder=$(dirname \"$archive\")\n"
                              "chmod 555 \"$folder\"\n" + unprivileged + "7z \"$@\" > /dev/null 2>&1\nrc=$?\n"
                              "chmod 755 \"$folder\"\nexit $rc\n";
    }
}

// Every 7-Zip failure ends with message 52, no request, no job file, and no archive of this run
// beside the other archive.
void TestKepSubmit::sevenZipFailures()
{
    QFETCH(int, year);
    QFETCH(QByteArray, wrapper);
    useYear(year);
    writeWrapper(wrapper);
    // A program named KEP beside "KEP Rendering": an unquoted path would start it.
    const QString trap = m_common + "/KEP";
    QFile t(trap);
    QVERIFY(t.open(QIODevice::WriteOnly));
    t.write("#!/bin/sh\ntouch \"$0.started\"\n");
    t.close();
    t.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString archives = archiveFolderWithOthers(year);
    QVERIFY(!archives.isEmpty());
    QVERIFY(submit());
    QCOMPARE(boxTexts(), QStringList{str(52)});
    QVERIFY(m_listener->requests().isEmpty());
    QVERIFY(QDir(jobFolder("hall.max", year) + "/json").entryList(QDir::Files).isEmpty());
    onlyOthersArchiveLeft(archives); // the failed run's archive went, no other file
    QVERIFY(!QFile::exists(trap + ".started"));
    QFile::remove(trap);
    const auto lines = minwin::ProcessCommandLines();
    QVERIFY(!lines.empty());
    // The last command line starts with the quoted program path, then "a -mx=3".
    QVERIFY(qs(lines.back()).startsWith("\"" + m_common + "/KEP Rendering/7-Zip/7z.exe\" a -mx=3"));
}

void TestKepSubmit::listedAccountArchive_data()
{
    yearRows();
}

// The 2012 build ignores listed accounts. Later builds pack into the published save path with a
// password made from the secret and the scene's base name.
void TestKepSubmit::listedAccountArchive()
{
    QFETCH(int, year);
    useYear(year);
    const QString save = m_dir.filePath("save");
    QVERIFY(QDir().mkpath(save));
    writeIni({"archive_accounts=20240001,20240002", "archive_secret=test-secret"});
    publishUser("20240002", save);
    QVERIFY(!submit());
    unpublishUser();
    const QJsonObject body = bodyOf(m_listener->requests().value(0));
    const QString archive = body.value("compressPath").toString();
    QProcess test;
    if (year == 2012) {
        // No listed accounts: the ordinary place, no password.
        QVERIFY2(archive.startsWith(jobFolder("hall.max", year) + "/compress/hall_"), qPrintable(archive));
        QVERIFY(!lastPackCommand().contains(" -p"));
        // -p with nothing after gives an empty password, so testing an archive without one asks
        // for nothing and succeeds.
        test.start("7z", {"t", "-p", archive}); // an empty password: asks for none
        QVERIFY(test.waitForFinished(60000));
        QCOMPARE(test.exitCode(), 0);
        return;
    }
    QVERIFY2(archive.startsWith(save + "/hall/hall_"), qPrintable(archive));
    // The test derives the password itself.
    const QByteArray md5a = QCryptographicHash::hash("test-secrethall", QCryptographicHash::Md5).toHex();
    const QByteArray md5b = QCryptographicHash::hash("halltest-secret", QCryptographicHash::Md5).toHex();
    test.start("7z", {"t", "-p" + QString(md5a + md5b), archive});
    QVERIFY(test.waitForFinished(60000));
    QCOMPARE(test.exitCode(), 0);
    // A wrong password must fail, which shows the archive is encrypted.
    test.start("7z", {"t", "-pwrong", archive});
    QVERIFY(test.waitForFinished(60000));
    QVERIFY(test.exitCode() != 0);
    // No log line holds the password or "-p".
    for (const QString &log : QDir(m_common + "/KEP Rendering/log1.3.7").entryList(QDir::Files)) {
        QFile f(m_common + "/KEP Rendering/log1.3.7/" + log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(!text.contains(md5a));
        QVERIFY(!text.contains(" -p"));
    }
}

void TestKepSubmit::blockModeJobFile_data()
{
    yearRows();
}

// Block mode comes from the saved settings restored by checking 1001 (REMBER_SETTING). The job
// file must be UTF-8 without a BOM and have blocking on with 10 blocks. Its keys must be sorted,
// and THREEBLOCK and REMBER_SETTING must stay 1 in the ini.
void TestKepSubmit::blockModeJobFile()
{
    QFETCH(int, year);
    useYear(year);
    QJsonObject analysis = sceneAnalysis();
    analysis.insert("reference_file", QJsonArray{QJsonObject{{"path", "x"}}});
    writeScene(analysis);
    writeIni({"REMBER_SETTING=1", "NOBLOCK=0", "THREEBLOCK=1"}); // restored: the mode name stays empty
    // The panel closes after the 10001 answer, so submit returns false.
    QVERIFY(!submit([](HWND dlg) { CheckDlgButton(dlg, 1001, BST_CHECKED); }));
    QFile job(bodyOf(m_listener->requests().value(0)).value("filePath").toString());
    QVERIFY(job.open(QIODevice::ReadOnly));
    const QByteArray text = job.readAll();
    QVERIFY(!text.startsWith("\xEF\xBB\xBF"));
    const QJsonObject doc = QJsonDocument::fromJson(text).object();
    QCOMPARE(doc.value("enable_blocking").toInt(), 1);
    QCOMPARE(doc.value("num_blocks").toInt(), 10);
    QCOMPARE(doc.value("distributed_render").toInt(), 0);
    QCOMPARE(doc.value("effect_render_mode").toString(), year == 2012 ? QString() : QString("block"));
    QCOMPARE(doc.value("reference_file").toArray().size(), 1);
    QVERIFY(!doc.contains("errors"));
    const QJsonObject options = doc.value("max_options").toObject();
    QVERIFY(!options.contains("ao_radius"));
    QCOMPARE(options.value("gi_channel").toString(), QString("0"));
    // Keys of the styled text come sorted.
    QVERIFY(text.indexOf("\"app_version\"") < text.indexOf("\"cameras\""));
    QVERIFY(text.indexOf("\"enable_blocking\"") < text.indexOf("\"max_options\""));
    QCOMPARE(qs(ReadPluginIniValue(u"THREEBLOCK")), QString("1"));
    QCOMPARE(qs(ReadPluginIniValue(u"REMBER_SETTING")), QString("1"));
}

void TestKepSubmit::photonRatioJobFile_data()
{
    yearRows();
}

void TestKepSubmit::photonRatioJobFile()
{
    // Photons first off, ratio "50%" (item 1), a Corona scene with its limits.
    QFETCH(int, year);
    useYear(year);
    QJsonObject analysis = sceneAnalysis();
    analysis.insert("missing_file", QJsonArray{QJsonObject{{"path", "tex.png"}}});
    analysis.insert("vray_setting", QJsonObject{{"gi_irradmap_minRate", "-3"}, {"gi_irradmap_maxRate", "0"}});
    analysis.insert("corona_setting",
                    QJsonObject{{"pass_limit", "0"}, {"time_limit", "3600000"}, {"noise_level_limit", "0"}});
    writeScene(analysis);
    // Selects item 1 of combo 1057 before Submit.
    QVERIFY(!submit([](HWND dlg) { SendDlgItemMessageW(dlg, 1057, CB_SETCURSEL, 1, 0); }));
    QFile job(bodyOf(m_listener->requests().value(0)).value("filePath").toString());
    QVERIFY(job.open(QIODevice::ReadOnly));
    const QJsonObject doc = QJsonDocument::fromJson(job.readAll()).object();
    const QJsonObject options = doc.value("max_options").toObject();
    QCOMPARE(options.value("gi_channel").toString(), QString("0"));
    if (year == 2012) {
        // Rates always lowered, the ratio always written; no missing files,
        // Corona options or render-mode name.
        QCOMPARE(options.value("gi_irradmap_minRate").toInt(), -4);
        QCOMPARE(options.value("gi_irradmap_maxRate").toInt(), -1);
        QCOMPARE(options.value("gi_image_scale").toString(), QString("50%"));
        QVERIFY(!doc.contains("missing_file"));
        QVERIFY(!doc.contains("corona_options"));
        QVERIFY(!doc.contains("effect_render_mode"));
    } else {
        QCOMPARE(options.value("gi_irradmap_minRate").toInt(), -3);
        QCOMPARE(options.value("gi_irradmap_maxRate").toInt(), 0);
        QVERIFY(!options.contains("gi_image_scale"));
        QCOMPARE(doc.value("missing_file").toArray().size(), 1);
        // The time limit 3600000 is written as 3600, divided by 1000.
        QCOMPARE(doc.value("corona_options").toObject().value("CoronaTimeLimit").toInt(), 3600);
        QCOMPARE(doc.value("effect_render_mode").toString(), QString("base"));
    }
}

void TestKepSubmit::virusCheckBackup_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<bool>("backslash"); // the data folder given with a Windows separator
    for (int year = 2012; year <= 2026; ++year)
        QTest::newRow(qPrintable(QString::number(year))) << year << false;
    // The fileIn texts escape it: "\common" must not read as an escape.
    for (int year : {2012, 2026})
        QTest::newRow(qPrintable(QString("backslash %1").arg(year))) << year << true;
}

// With the data folder spelled with a backslash, the paths inside the fileIn strings must come out
// escaped. Each of the three scripts must see one backup copy of the scene whose name is not
// taken. The file already at the taken name must stay unchanged, and no backup may be left
// afterwards.
void TestKepSubmit::virusCheckBackup()
{
    QFETCH(int, year);
    QFETCH(bool, backslash);
    useYear(year);
    if (backslash) {
        m_common = m_dir.path() + "\\common";
        minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_common.toStdString());
    }
    // The first backup name of the seeded generator is taken already.
    SetRandomSeedForTest(4242);
    // Seeding, drawing once and seeding again gives the first number the plugin will draw; with 42
    // the taken name would be hall_000042.max.
    const unsigned first = NextRandom();
    SetRandomSeedForTest(4242);
    const QString taken = m_dir.filePath(QString("scenes/hall_%1.max").arg(first, 6, 10, QChar('0')));
    {
        QFile f(taken);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("someone else's file");
    }
    QVERIFY(!submit([](HWND dlg) { CheckDlgButton(dlg, 1000, BST_CHECKED); }));
    QFile kept(taken);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("someone else's file"));
    const auto runs = maxhost::ScriptRuns();
    // The first run is the scene analysis, and runs 1 to 3 are the three scripts in order.
    QCOMPARE(runs.size(), size_t(4)); // analysis, then the three scripts
    const QString suffix = year == 2012 ? ".ms" : "_UTF8.ms";
    // Each backslash is doubled, as it appears inside the script's quoted string.
    const QString scripts = QString(m_common + "/KEP Rendering/script/").replace("\\", "\\\\");
    const char *names[] = {"Adsl", "Alc", "Crp"};
    for (size_t i = 1; i < runs.size(); ++i) {
        QCOMPARE(qs(runs[i].script), "fileIn \"" + scripts + "KepAntivirus" + names[i - 1] + suffix + "\"");
        QVERIFY(runs[i].result); // the stand-in found the script
        int backups = 0;
        for (const std::string &file : runs[i].files) {
            const QString name = QFileInfo(QString::fromStdString(file)).fileName();
            if (QRegularExpression("^hall_\\d{6}\\.max$").match(name).hasMatch() && QString::fromStdString(file) != taken)
                ++backups;
        }
        QCOMPARE(backups, 1);
    }
    const QStringList left = QDir(m_dir.filePath("scenes")).entryList({"hall_*.max"}, QDir::Files);
    QCOMPARE(left, QStringList{QFileInfo(taken).fileName()});
    QFile::remove(taken);
}

void TestKepSubmit::jobFolderBlocked_data()
{
    yearRows();
}

// A plain file sits where the job folder, or for 2025 and later its parent, must be created.
// Making the folder fails, and the run ends with message 52 and no request.
void TestKepSubmit::jobFolderBlocked()
{
    QFETCH(int, year);
    useYear(year);
    // A file where the job folder, or a parent of it, belongs.
    QString blockerPath = m_dir.filePath("scenes/hall.max_plugin_output");
    if (year > 2024) {
        // A fresh local folder keeps the blocking file away from the one init cleans; cleanup
        // points the special folder back.
        const QString local2 = m_dir.filePath("local2");
        QVERIFY(QDir().mkpath(local2));
        blockerPath = local2 + "/KEPCLOUD Render Farm For Effect";
        minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, local2.toStdString());
    }
    QFile blocker(blockerPath);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(submit());
    QCOMPARE(boxTexts(), QStringList{str(52)});
    QVERIFY(m_listener->requests().isEmpty());
}

void TestKepSubmit::negativeFrameStops_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<QJsonValue>("startFrame"); // undefined: no member
    QTest::addColumn<QJsonValue>("endFrame");
    QTest::addColumn<bool>("camerasFixed"); // the cameras' own frames set to 0 in the panel
    // Each row names a string ID shown with caption 49, or 0 when the job is submitted.
    QTest::addColumn<int>("message");       // 0: submitted
    // The cameras take the scene's start frame: every build stops at them.
    for (int year = 2012; year <= 2026; ++year)
        QTest::newRow(qPrintable(QString("camera frame %1").arg(year)))
            << year << QJsonValue("-1") << QJsonValue(QJsonValue::Undefined) << false << 41;
    // The 2012 job file tests the scene's own frames as C's strtol reads them.
    const QJsonValue none(QJsonValue::Undefined);
    // With the cameras set to frame 0, only the 2012 build checks the scene's own frames: message
    // 39 for the start, 40 for the end.
    QTest::newRow("start 2012") << 2012 << QJsonValue("-1") << none << true << 39;
    QTest::newRow("start 2024") << 2024 << QJsonValue("-1") << none << true << 0;
    QTest::newRow("start 2026") << 2026 << QJsonValue("-1") << none << true << 0;
    QTest::newRow("end 2012") << 2012 << QJsonValue("0") << QJsonValue("-1") << false << 40;
    QTest::newRow("end 2024") << 2024 << QJsonValue("0") << QJsonValue("-1") << false << 0;
    QTest::newRow("start and end 2012") << 2012 << QJsonValue("-2") << QJsonValue("-1") << true << 39;
    QTest::newRow("blanks and text 2012") << 2012 << QJsonValue("  -3abc") << none << true << 39;
    QTest::newRow("number 2012") << 2012 << QJsonValue(-2) << none << true << 39;
    // "abc" reads as 0 and "+5" as 5; neither is negative, so the job is submitted, as it is for
    // null or absent frames.
    QTest::newRow("no digits 2012") << 2012 << QJsonValue("abc") << QJsonValue("+5") << false << 0;
    QTest::newRow("null 2012") << 2012 << QJsonValue(QJsonValue::Null) << QJsonValue(QJsonValue::Null) << false << 0;
    QTest::newRow("absent 2012") << 2012 << none << none << false << 0;
}

void TestKepSubmit::negativeFrameStops()
{
    QFETCH(int, year);
    QFETCH(QJsonValue, startFrame);
    QFETCH(QJsonValue, endFrame);
    QFETCH(bool, camerasFixed);
    QFETCH(int, message);
    useYear(year);
    QJsonObject analysis = sceneAnalysis();
    analysis.remove("start_frame");
    if (!startFrame.isUndefined())
        analysis.insert("start_frame", startFrame);
    if (!endFrame.isUndefined())
        analysis.insert("end_frame", endFrame);
    writeScene(analysis);
    // Runs before Submit is clicked and changes the cameras in the panel state directly.
    const bool open = submit([&](HWND) {
        if (camerasFixed) {
            for (auto &camera : GetPanelState().cameras)
                camera.second.startFrame = 0;
        }
    });
    const QStringList jobFiles = QDir(jobFolder("hall.max", year) + "/json").entryList(QDir::Files);
    if (message == 0) {
        // Submitted: the 10001 answer closes the panel, and there is one request and one job file.
        QVERIFY(!open); // 10001
        QCOMPARE(m_listener->requests().size(), 1);
        QCOMPARE(jobFiles.size(), 1);
        return;
    }
    QVERIFY(open);
    QCOMPARE(boxTexts(), QStringList{str(message)});
    QCOMPARE(qs(minwin::MessageBoxes()[0].caption), str(49));
    QVERIFY(m_listener->requests().isEmpty());
    QVERIFY(jobFiles.isEmpty());
}

void TestKepSubmit::escapeHeldAndSecondSubmit_data()
{
    yearRows();
}

// Once the request is out and the worker waits for the answer, Esc, the close box and a second
// Submit are tried. Only after those is the gated answer released. The panel must outlast both
// closes and close only when the worker is done, and the second Submit must send nothing.
void TestKepSubmit::escapeHeldAndSecondSubmit()
{
    QFETCH(int, year);
    useYear(year);
    // The client answers only after the checks below: the worker runs meanwhile.
    Listener::Reply unknown;
    unknown.first = httpAnswer("{\"ret\": 12345}");
    unknown.gated = true;
    m_listener->setReply(unknown);
    int statusDuring = -2;
    bool panelUpAfterEscape = false;
    // Esc and the close box once the request is out: the panel stays while
    // the worker waits for the answer, and ends when the worker is done.
    auto escape = std::make_shared<std::function<void(HWND)>>();
    int rounds = 0;
    *escape = [&, escape](HWND) {
        // Polls for the request every 5 ms, for at most 6000 rounds, without blocking the panel.
        if (m_listener->requests().isEmpty() && ++rounds < 6000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            minwin::Action again = action(minwin::Action::Call, 102);
            again.call = *escape;
            minwin::PushAction(again);
            return;
        }
        // Cancel and Close are queued before the check, so reaching the next step proves the panel
        // survived both.
        minwin::PushAction(action(minwin::Action::Cancel, 102));
        minwin::PushAction(action(minwin::Action::Close, 102));
        minwin::Action again = action(minwin::Action::Call, 102);
        again.call = [&](HWND dlg) {
            panelUpAfterEscape = true;
            statusDuring = GetPanelState().submitStatus;
            StartSubmission(dlg); // a second Submit while the worker runs
            // The answer is released only now, so the worker was still running for every check
            // above.
            m_listener->open();
        };
        minwin::PushAction(again);
    };
    const bool open = submit(nullptr, nullptr, [&] {
        minwin::Action first = action(minwin::Action::Call, 102);
        first.call = *escape;
        minwin::PushAction(first);
    });
    *escape = nullptr; // it held itself
    QVERIFY(panelUpAfterEscape); // neither Esc nor the close box ended it at once
    QVERIFY(!open);              // but once the worker was done
    QCOMPARE(statusDuring, int(ThreadRunning));
    QCOMPARE(m_listener->requests().size(), 1);
    // The unknown code shows no message.
    QVERIFY(boxTexts().isEmpty());
    QVERIFY(minwin::Failures().empty());
}

void TestKepSubmit::cancelSevenZipThatNeverEnds_data()
{
    QTest::addColumn<int>("year");
    // The 7-Zip run that never ends: "a" packs (its archive begun), "l" lists;
    // "l ended": the listing's 7-Zip has ended, but a process it started
    // still holds its output.
    QTest::addColumn<QString>("hangs");
    QTest::addColumn<int>("dialog");    // where the user cancels: the wait box or the panel
    QTest::addColumn<bool>("closeBox"); // else Esc
    QTest::addColumn<bool>("listed");   // a listed account: the archive goes to the client's save path
    QTest::newRow("packing, wait box esc 2026") << 2026 << "a" << 104 << false << false;
    QTest::newRow("packing, wait box close 2026") << 2026 << "a" << 104 << true << false;
    QTest::newRow("packing, panel esc 2026") << 2026 << "a" << 102 << false << false;
    QTest::newRow("packing, panel close 2026") << 2026 << "a" << 102 << true << false;
    QTest::newRow("packing, listed account, wait box esc 2026") << 2026 << "a" << 104 << false << true;
    QTest::newRow("listing, wait box esc 2026") << 2026 << "l" << 104 << false << false;
    QTest::newRow("listing ended, wait box esc 2026") << 2026 << "l ended" << 104 << false << false;
    QTest::newRow("listing ended, wait box close 2026") << 2026 << "l ended" << 104 << true << false;
    QTest::newRow("listing ended, panel close 2026") << 2026 << "l ended" << 102 << true << false;
    QTest::newRow("listing ended, listed account, panel esc 2026") << 2026 << "l ended" << 102 << false << true;
    QTest::newRow("packing, wait box esc 2012") << 2012 << "a" << 104 << false << false;
    QTest::newRow("packing, panel close 2012") << 2012 << "a" << 102 << true << false;
    QTest::newRow("listing ended, wait box esc 2012") << 2012 << "l ended" << 104 << false << false;
    QTest::newRow("listing ended, panel close 2012") << 2012 << "l ended" << 102 << true << false;
}

// A 7-Zip that never ends (and has started a process of its own), or one
// that has ended while its child holds its output: the user cancels the
// wait; 7-Zip and its child end, the archive goes, nothing is sent, no message.
void TestKepSubmit::cancelSevenZipThatNeverEnds()
{
    QFETCH(int, year);
    QFETCH(QString, hangs);
    QFETCH(int, dialog);
    QFETCH(bool, closeBox);
    QFETCH(bool, listed);
    useYear(year);
    const QString sevenZipPid = m_dir.filePath("7z.pid"), childPid = m_dir.filePath("child.pid");
    QFile::remove(sevenZipPid);
    QFile::remove(childPid);
    const QByteArray child = "echo $$ > '" + sevenZipPid.toUtf8() + "'\nsleep 90 &\necho $! > '" + childPid.toUtf8()
                             + "'\n";
    // The archive is the last name but one.
    const QByteArray begun = "eval \"archive=\\\"\\${$(($# - 1))}\\\"\"\nprintf '7z partial' > \"$archive\"\n";
    QByteArray wrapper = "#!/bin/sh\nexport LC_ALL=C.UTF-8\n";
    if (hangs == "a")
        wrapper += "[ \"$1\" = l ] && exec 7z \"$@\"\n" + begun + child + "wait\n";
    else
        wrapper += "[ \"$1\" = l ] || exec 7z \"$@\" > /dev/null\n" + child + (hangs == "l" ? "wait\n" : "exit 0\n");
    writeWrapper(wrapper);
    // A save path of its own: other cases leave their archives in theirs.
    const QString save = m_dir.filePath("cancel-save");
    QDir(save).removeRecursively();
    const QString archives = listed ? save + "/hall" : jobFolder("hall.max", year) + "/compress";
    if (listed) {
        QVERIFY(QDir().mkpath(save));
        writeIni({"archive_accounts=20240001", "archive_secret=test-secret"});
        publishUser("20240001", save);
    }
    // Returns 0 when the PID file is missing or unreadable.
    auto pidIn = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    };
    // Whatever the outcome, nothing of the fake stays behind this test.
    struct Reap {
        std::function<void()> run;
        ~Reap() { run(); }
    } reap{[&] {
        for (const QString &path : {sevenZipPid, childPid}) {
            // A 0 is skipped on purpose: kill(0, SIGKILL) would kill the whole process group, the
            // test included.
            if (const qint64 pid = pidIn(path))
                ::kill(pid_t(pid), SIGKILL);
        }
    }};
    // Cancel once the fake's child runs (and, for "l ended", the fake is gone).
    auto cancel = std::make_shared<std::function<void(HWND)>>();
    int rounds = 0;
    // Ready once the child's PID is written and, for "l ended", the script has already exited; a
    // zero timeout makes waitForExit a single check.
    auto ready = [&] {
        return pidIn(childPid) != 0
               && (hangs != "l ended" || process_layer::waitForExit(pidIn(sevenZipPid), 0));
    };
    *cancel = [&, cancel](HWND) {
        if (!ready() && ++rounds < 6000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            minwin::Action again = action(minwin::Action::Call, 102);
            again.call = *cancel;
            minwin::PushAction(again);
            return;
        }
        // Cancels from dialog 104, the wait box, or 102, the panel, with the close box or with
        // Esc.
        minwin::PushAction(action(closeBox ? minwin::Action::Close : minwin::Action::Cancel, dialog));
    };
    bool submitEnabled = false;
    const bool open = submit(nullptr, [&](HWND dlg) { submitEnabled = IsWindowEnabled(GetDlgItem(dlg, 1005)); }, [&] {
        minwin::Action first = action(minwin::Action::Call, 102);
        first.call = *cancel;
        minwin::PushAction(first);
    });
    *cancel = nullptr; // it held itself
    if (listed)
        unpublishUser();
    const qint64 sevenZip = pidIn(sevenZipPid), started = pidIn(childPid);
    QVERIFY(sevenZip > 0 && started > 0);
    // Both the script and its child must exit within 10 s of the cancel.
    QVERIFY(process_layer::waitForExit(sevenZip, 10000));
    QVERIFY(process_layer::waitForExit(started, 10000));
    QVERIFY(QDir(archives).exists());
    // The archive folder stays, but the partial or finished archive is removed.
    QCOMPARE(QDir(archives).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(GetPanelState().submitStatus.load(), int(ThreadFinished));
    // The wait box cancel leaves the panel usable; closing the panel ends it.
    QCOMPARE(open, dialog == 104);
    if (open)
        QVERIFY(submitEnabled);
    QVERIFY(boxTexts().isEmpty());
    QVERIFY(m_listener->requests().isEmpty());
    QVERIFY(QDir(jobFolder("hall.max", year) + "/json").entryList(QDir::Files).isEmpty());
    QVERIFY2(minwin::Failures().empty(), minwin::Failures().empty() ? "" : minwin::Failures()[0].c_str());
}

void TestKepSubmit::whatSevenZipStartedEndsWithIt_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<QString>("run"); // the 7-Zip run that leaves a process behind: "a" packs, "l" lists
    for (int year : {2012, 2026}) {
        for (const char *run : {"a", "l"})
            QTest::newRow(qPrintable(QString("%1 %2").arg(run).arg(year))) << year << QString(run);
    }
}

// 7-Zip does its work and ends, leaving a process it started: that process
// ends with it, and the submission goes on.
void TestKepSubmit::whatSevenZipStartedEndsWithIt()
{
    QFETCH(int, year);
    QFETCH(QString, run);
    useYear(year);
    const QString childPid = m_dir.filePath("left.pid");
    QFile::remove(childPid);
    // The child holds none of 7-Zip's output.
    const QByteArray leave = "sleep 90 > /dev/null 2>&1 &\necho $! > '" + childPid.toUtf8() + "'\nexit $rc\n";
    const QByteArray work = run == "a" ? "[ \"$1\" = l ] && exec 7z \"$@\"\n7z \"$@\" > /dev/null\nrc=$?\n"
                                       : "[ \"$1\" = l ] || exec 7z \"$@\" > /dev/null\n7z \"$@\"\nrc=$?\n";
    writeWrapper("#!/bin/sh\nexport LC_ALL=C.UTF-8\n" + work + leave);
    QFile f(childPid);
    struct Reap {
        // Kills the recorded child when the test ends, whatever the outcome; no PID file means
        // nothing is killed.
        QFile &file;
        ~Reap()
        {
            if (file.open(QIODevice::ReadOnly))
                ::kill(pid_t(file.readAll().trimmed().toLongLong()), SIGKILL);
        }
    } reap{f};
    QVERIFY(!submit());
    QCOMPARE(m_listener->requests().size(), 1);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const qint64 left = f.readAll().trimmed().toLongLong();
    f.close();
    QVERIFY(left > 0);
    QVERIFY(process_layer::waitForExit(left, 10000));
}

void TestKepSubmit::saveQuestionCancelled_data()
{
    yearRows();
}

// When the save question is cancelled, the submission ends before any request, the worker reaches
// ThreadFinished, and the panel stays open.
void TestKepSubmit::saveQuestionCancelled()
{
    QFETCH(int, year);
    useYear(year);
    maxhost::SetCheckForSaveResult(false);
    QVERIFY(submit());
    QVERIFY(m_listener->requests().isEmpty());
    QCOMPARE(GetPanelState().submitStatus.load(), int(ThreadFinished));
    bool asked = false;
    for (const auto &call : maxhost::SdkCalls())
        asked = asked || call.what == "CheckForSave";
    QVERIFY(asked);
}

void TestKepSubmit::archiveMustHoldScene_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("listed"); // a listed account: the archive has a password
    // 7z finds no scene (exit 1) and writes an archive of nothing.
    for (int year = 2012; year <= 2026; ++year)
        QTest::newRow(qPrintable(QString("scene gone %1").arg(year))) << year << "gone" << false;
    QTest::newRow("scene gone, password 2026") << 2026 << "gone" << true;
    for (int year : {2012, 2026}) {
        // 7z cannot open the scene; without -sse: exit 1 and an empty archive.
        QTest::newRow(qPrintable(QString("scene unreadable %1").arg(year))) << year << "unreadable" << false;
        QTest::newRow(qPrintable(QString("another file too %1").arg(year))) << year << "extra" << false;
    }
    QTest::newRow("another file too, password 2026") << 2026 << "extra" << true;
    // Another program writes the scene while 7z packs it.
    for (int year : {2012, 2026}) {
        // The scene has grown once 7z is done.
        QTest::newRow(qPrintable(QString("scene grown %1").arg(year))) << year << "grown" << false;
        // Same size, written again.
        QTest::newRow(qPrintable(QString("scene rewritten %1").arg(year))) << year << "rewritten" << false;
        // 7z packed another version; the scene is back as it was, time and all.
        QTest::newRow(qPrintable(QString("other version packed %1").arg(year))) << year << "other" << false;
    }
    QTest::newRow("other version packed, password 2026") << 2026 << "other" << true;
}

// The wrapper's "for scene; do :; done" leaves $scene set to the last argument, the file to pack,
// so each fault can act on it. Every fault must end with message 52, no request, no job file, and
// the run's archive removed, while the scene itself survives.
void TestKepSubmit::archiveMustHoldScene()
{
    QFETCH(int, year);
    QFETCH(QString, fault);
    QFETCH(bool, listed);
    useYear(year);
    const bool root = geteuid() == 0;
    // Root reads any file: 7z then runs without the capabilities that allow it.
    const QByteArray unprivileged = root ? "setpriv --bounding-set -dac_override,-dac_read_search " : "";
    // The unreadable row is skipped when running as root and setpriv cannot drop the capability.
    if (fault == "unreadable" && root && QProcess::execute("setpriv", {"--bounding-set", "-dac_override", "true"}) != 0)
        QSKIP("cannot drop the capability to read any file here");
    const QString extra = m_dir.filePath("extra.txt");
    {
        QFile f(extra);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not the scene");
    }
    // "a" runs with the fault; the listing runs as it is.
    QByteArray run = "7z \"$@\" > /dev/null 2>&1";
    if (fault == "gone")
        run = "mv \"$scene\" \"$scene.away\"\n7z \"$@\" > /dev/null 2>&1\nrc=$?\nmv \"$scene.away\" \"$scene\"\nexit $rc";
    else if (fault == "unreadable")
        run = "chmod 000 \"$scene\"\n" + unprivileged + "7z \"$@\" > /dev/null 2>&1\nrc=$?\nchmod 644 \"$scene\"\nexit $rc";
    else if (fault == "extra")
        run = "exec 7z \"$@\" \"" + extra.toUtf8() + "\" > /dev/null 2>&1";
    else if (fault == "grown")
        run = "7z \"$@\" > /dev/null 2>&1\nrc=$?\nprintf more >> \"$scene\"\nexit $rc";
    else if (fault == "rewritten")
        run = "7z \"$@\" > /dev/null 2>&1\nrc=$?\ntr a-z A-Z < \"$scene\" > \"$scene.new\"\n"
              "touch -d @2000000000 \"$scene.new\"\nmv \"$scene.new\" \"$scene\"\nexit $rc";
    else if (fault == "other")
        run = "cp -p \"$scene\" \"$scene.orig\"\nprintf other > \"$scene\"\n7z \"$@\" > /dev/null 2>&1\nrc=$?\n"
              "cp -p \"$scene.orig\" \"$scene\"\nrm \"$scene.orig\"\nexit $rc";
    writeWrapper("#!/bin/sh\nexport LC_ALL=C.UTF-8\n[ \"$1\" = l ] && exec 7z \"$@\"\nfor scene; do :; done\n" + run
                 + "\n");
    const QString archives = archiveFolderWithOthers(year, listed);
    QVERIFY(!archives.isEmpty());
    const bool open = submit();
    unpublishUser();
    QVERIFY(open);
    QCOMPARE(boxTexts(), QStringList{str(52)});
    QVERIFY(m_listener->requests().isEmpty());
    QVERIFY(QDir(jobFolder("hall.max", year) + "/json").entryList(QDir::Files).isEmpty());
    onlyOthersArchiveLeft(archives); // the archive that does not hold the scene went
    QVERIFY(QFile::exists(m_scene));
    // The command line carries -sse, and -spd, which turns off wildcard matching.
    QVERIFY(lastPackCommand().contains(" -sse -spd"));
    if (listed)
        QVERIFY(lastPackCommand().contains(" -p"));
}

void TestKepSubmit::jobFileNotWritten_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<bool>("listed");
    for (int year : {2012, 2024, 2026})
        QTest::newRow(qPrintable(QString::number(year))) << year << false;
    QTest::newRow("listed account 2026") << 2026 << true;
}

// A file where the job file's folder belongs: the archive 7-Zip made for the
// job goes, and nothing is sent.
void TestKepSubmit::jobFileNotWritten()
{
    QFETCH(int, year);
    QFETCH(bool, listed);
    useYear(year);
    const QString archives = archiveFolderWithOthers(year, listed);
    QVERIFY(!archives.isEmpty());
    QVERIFY(QDir().mkpath(jobFolder("hall.max", year)));
    QFile blocker(jobFolder("hall.max", year) + "/json");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const bool open = submit();
    unpublishUser();
    QVERIFY(open);
    QCOMPARE(boxTexts(), QStringList{str(42)});
    QVERIFY(m_listener->requests().isEmpty());
    QVERIFY(lastPackCommand().contains(" -sse -spd")); // 7-Zip ran
    onlyOthersArchiveLeft(archives);
}

void TestKepSubmit::pathsOnCommandLine_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<QString>("folder");    // of the scene, below scenes/
    QTest::addColumn<QString>("neighbour"); // a folder beside it with another hall.max
    QTest::addColumn<QString>("savePath");  // of a listed account, below the test folder
    QTest::addColumn<QString>("local");     // the local application data folder, below the test folder
    QTest::addColumn<bool>("refused");
    for (int year : {2012, 2024, 2026}) {
        auto row = [year](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString("%1 %2").arg(name).arg(year)));
        };
        // A quote would end the path's argument: the rest reaches 7z as more names.
        row("quote in the scene's folder") << year << "in\" \"x" << "" << "" << "" << true;
        row("star in the scene's folder") << year << "sc*nes" << "scXnes" << "" << "" << false;
        row("question mark in the scene's folder") << year << "sc?nes" << "scYnes" << "" << "" << false;
        // The 2012 build reads no save path.
        row("quote in the save path") << year << "" << "" << "save\" \"x" << "" << (year != 2012);
    }
    // Only the 2025 and 2026 builds pack below the local folder.
    QTest::newRow("quote in the local folder 2024") << 2024 << "" << "" << "" << "loc\"al" << false;
    // A quote in the local folder matters only to 2026, which packs below it.
    QTest::newRow("quote in the local folder 2026") << 2026 << "" << "" << "" << "loc\"al" << true;
}

void TestKepSubmit::pathsOnCommandLine()
{
    QFETCH(int, year);
    QFETCH(QString, folder);
    QFETCH(QString, neighbour);
    QFETCH(QString, savePath);
    QFETCH(QString, local);
    QFETCH(bool, refused);
    useYear(year);
    if (!folder.isEmpty()) {
        QVERIFY(QDir().mkpath(m_dir.filePath("scenes/" + folder)));
        writeScene(sceneAnalysis(), folder + "/hall.max");
    }
    if (!neighbour.isEmpty()) {
        QVERIFY(QDir().mkpath(m_dir.filePath("scenes/" + neighbour)));
        QFile other(m_dir.filePath("scenes/" + neighbour + "/hall.max"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("the neighbour's scene");
    }
    if (!savePath.isEmpty()) {
        QVERIFY(QDir().mkpath(m_dir.filePath(savePath)));
        writeIni({"archive_accounts=20240001", "archive_secret=test-secret"});
        publishUser("20240001", m_dir.filePath(savePath));
    }
    if (!local.isEmpty()) {
        QVERIFY(QDir().mkpath(m_dir.filePath(local)));
        minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, m_dir.filePath(local).toStdString());
    }
    // The count before the run lets a refused row prove that no process was started.
    const size_t runsBefore = minwin::ProcessCommandLines().size();
    const bool open = submit();
    unpublishUser();
    if (!local.isEmpty())
        QDir(m_dir.filePath(local)).removeRecursively();
    if (!savePath.isEmpty())
        QDir(m_dir.filePath(savePath)).removeRecursively();
    if (refused) {
        // The invalid-name message closes the panel; 7z never runs.
        QVERIFY(!open);
        QCOMPARE(boxTexts(), QStringList{str(79)});
        QVERIFY(m_listener->requests().isEmpty());
        QCOMPARE(minwin::ProcessCommandLines().size(), runsBefore);
        return;
    }
    QVERIFY(!open); // 10001
    QCOMPARE(boxTexts(), QStringList{str(98)});
    // The archive holds the scene, and only the scene.
    const QString archive = bodyOf(m_listener->requests().value(0)).value("compressPath").toString();
    QProcess list;
    list.start("7z", {"l", "-slt", "-spd", "-p", archive});
    QVERIFY(list.waitForFinished(60000));
    const QString listing = QString::fromUtf8(list.readAllStandardOutput());
    // The -slt listing prints the archive's own Path line before the dashes, so counting after
    // them counts only the entries.
    const QString entries = listing.mid(listing.indexOf("\n----------\n"));
    QCOMPARE(entries.count("\nPath = "), 1);
    QVERIFY2(entries.contains("\nPath = hall.max\n"), qPrintable(listing));
    QProcess extract;
    // Extracting to standard output must give the scene's exact bytes.
    extract.start("7z", {"x", "-so", "-spd", "-p", archive});
    QVERIFY(extract.waitForFinished(60000));
    QFile scene(m_scene);
    QVERIFY(scene.open(QIODevice::ReadOnly));
    QCOMPARE(extract.readAllStandardOutput(), scene.readAll());
    QVERIFY(lastPackCommand().contains(" -sse -spd"));
}

void TestKepSubmit::longScenePath_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("length"); // of the new scene path
    // The host takes at most 259 characters.
    for (int year : {2012, 2024, 2026}) {
        QTest::newRow(qPrintable(QString("fits %1").arg(year))) << year << 259;
        QTest::newRow(qPrintable(QString("one too long %1").arg(year))) << year << 260;
    }
}

void TestKepSubmit::longScenePath()
{
    QFETCH(int, year);
    QFETCH(int, length);
    useYear(year);
    QString folder = m_dir.filePath("scenes");
    // Adds 41-character segments, a slash and 40 letters, until the folder is at least 180
    // characters long.
    for (char c = 'a'; folder.size() < 180; ++c)
        folder += "/" + QString(40, QLatin1Char(c));
    QVERIFY(QDir().mkpath(folder));
    writeScene(sceneAnalysis(), folder.mid(m_dir.filePath("scenes/").size()) + "/hall.max");
    // Subtracts the slash and ".max"; with a 185-character folder and a length of 259, the job
    // name is 69 characters.
    const QString job = QString(length - folder.size() - 1 - 4, QChar('j'));
    const QString target = folder + "/" + job + ".max";
    QCOMPARE(target.size(), length);
    // Types the new job name into edit box 1036 before Submit.
    const bool open = submit([&](HWND dlg) { SetDlgItemTextW(dlg, 1036, u16(job).c_str()); });
    bool saved = false;
    for (const auto &call : maxhost::SdkCalls())
        saved = saved || QString::fromStdString(call.what).startsWith("SaveToFile");
    if (length > 259) {
        // Refused with its own message; nothing saved under a cut name.
        QVERIFY(open);
        // 260 characters is refused with message 105. Nothing is saved or sent, and only hall.max
        // is left in the folder.
        QCOMPARE(boxTexts(), QStringList{str(105)});
        QVERIFY(!saved);
        QVERIFY(m_listener->requests().isEmpty());
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"hall.max"});
        return;
    }
    QVERIFY(!open); // 10001
    QVERIFY(saved);
    QVERIFY(QFile::exists(target));
    QCOMPARE(bodyOf(m_listener->requests().value(0)).value("scenePath").toString(), target);
}

void TestKepSubmit::noListener_data()
{
    oldestAndNewestRows();
}

void TestKepSubmit::noListener()
{
    // Port 0: the connection is refused at once.
    QFETCH(int, year);
    useYear(year);
    QFile f(m_common + "/KEP Rendering/script/qor_plugin.ini");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A port of 0 is refused at once, giving message 43 and leaving the panel open.
    f.write("[general]\r\nip=127.0.0.1\r\nport=0\r\nlowerversion=1.3.7\r\n");
    f.close();
    QVERIFY(submit());
    QCOMPARE(boxTexts(), QStringList{str(43)});
}

void TestKepSubmit::archiveStaysOnlyWithTheClient_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<QString>("reply"); // "refused": no client listens; "silence": it never answers
    QTest::addColumn<bool>("listed");   // a listed account: the archive goes to the client's save path
    QTest::addColumn<bool>("kept");
    const QByteArray refusals[] = {"{\"ret\": 10002}", "{\"ret\": 10009}", "{\"ret\": 10010, \"err\": \"no\"}",
                                   "{\"ret\": 11000}", "{\"ret\": 11010}"};
    for (int year = 2012; year <= 2026; ++year)
        QTest::newRow(qPrintable(QString("client not running %1").arg(year))) << year << "refused" << false << false;
    QTest::newRow("client not running, listed account 2026") << 2026 << "refused" << true << false;
    for (int year : {2012, 2026}) {
        auto row = [year](const QString &name) -> QTestData & {
            return QTest::newRow(qPrintable(QString("%1 %2").arg(name).arg(year)));
        };
        for (const QByteArray &refusal : refusals)
            row("refused with " + QString::fromLatin1(refusal)) << year << QString::fromLatin1(refusal) << false << false;
        // The client took the job, or may have: it reads the archive.
        row("accepted") << year << "{\"ret\": 10001}" << false << true;
        row("unknown code") << year << "{\"ret\": 12345}" << false << true;
        row("no answer") << year << "silence" << false << true;
    }
    QTest::newRow("refused, listed account 2026") << 2026 << "{\"ret\": 10002}" << true << false;
    QTest::newRow("accepted, listed account 2026") << 2026 << "{\"ret\": 10001}" << true << true;
}

// The archive of a request that never reached the client (not running) or
// that the client refused goes, as on every end before the request; one the
// client took, or may have taken, stays for it.
void TestKepSubmit::archiveStaysOnlyWithTheClient()
{
    QFETCH(int, year);
    QFETCH(QString, reply);
    QFETCH(bool, listed);
    QFETCH(bool, kept);
    useYear(year);
    Listener::Reply answer;
    answer.first = httpAnswer(reply.toUtf8());
    answer.silent = reply == "silence";
    m_listener->setReply(answer);
    const QString archives = archiveFolderWithOthers(year, listed);
    QVERIFY(!archives.isEmpty());
    // Port 0: nothing listens there.
    const int port = reply == "refused" ? 0 : m_listener->port();
    QFile ini(m_common + "/KEP Rendering/script/qor_plugin.ini");
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write("[general]\r\nip=127.0.0.1\r\nport=" + QByteArray::number(port)
              + "\r\nlowerversion=1.3.7\r\nanswer_timeout=2\r\n"
              + (listed ? "archive_accounts=20240001\r\narchive_secret=test-secret\r\n" : ""));
    ini.close();
    for (int attempt = 0; attempt < 2; ++attempt) // every try, not only the first
        submit();
    unpublishUser();
    QVERIFY(lastPackCommand().contains(" -sse -spd")); // 7-Zip ran
    const QList<QByteArray> requests = m_listener->requests();
    // Nothing listens on port 0, so the refused rows send no request; every other row sends two.
    QCOMPARE(requests.size(), reply == "refused" ? 0 : 2);
    if (!kept) {
        onlyOthersArchiveLeft(archives);
        return;
    }
    QStringList expected{"hall_others.7z"};
    for (const QByteArray &request : requests) {
        const QFileInfo archive(bodyOf(request).value("compressPath").toString());
        QCOMPARE(archive.absolutePath(), archives);
        QVERIFY(archive.size() > 0);
        expected << archive.fileName();
    }
    expected.sort();
    QCOMPARE(QDir(archives).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
}

void TestKepSubmit::peerTextLogged_data()
{
    oldestAndNewestRows();
}

// The client's error text holds an address with a user and password, and after an escaped line
// break a line shaped like a log entry. The user sees the text unchanged. In the log the user part
// is masked, the line break is written as the four characters \r\n, and no line of the log is the
// forged entry.
void TestKepSubmit::peerTextLogged()
{
    QFETCH(int, year);
    useYear(year);
    const QByteArray forged = "2020-01-01 00:00:00:000 [INFO] Submit successfully.";
    Listener::Reply reply;
    // A secret in it stays out of the log (the user sees the text as it came).
    reply.first = httpAnswer("{\"ret\": 10010, \"err\": \"bad ftp://u:PW-plugin@h\\r\\n" + forged + "\"}");
    m_listener->setReply(reply);
    QVERIFY(submit());
    QCOMPARE(boxTexts(), QStringList{"bad ftp://u:PW-plugin@h\r\n" + QString::fromUtf8(forged)});
    QFile log(m_common + "/KEP Rendering/log1.3.7/qor_http.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    QVERIFY(!lines.contains(forged));
    QVERIFY(!lines.contains(forged + "\r"));
    // The log ends with a newline, so the entry checked is the line before that empty last piece.
    QVERIFY(lines.last().isEmpty());
    QVERIFY2(lines[lines.size() - 2].endsWith("[ERROR] bad ftp://***@h\\r\\n" + forged), lines[lines.size() - 2].constData());
}

QTEST_GUILESS_MAIN(TestKepSubmit)
#include "tst_kep_submit.moc"
