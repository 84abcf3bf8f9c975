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

#include "kep_test_text.h"

#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// One connection at a time: records the raw request, then plays the answer.
class Listener
{
public:
    struct Reply {
        QByteArray first;
        int pauseMs = 0;
        QByteArray second;
        bool silent = false; // say nothing and keep the connection until stopped
        bool gated = false;  // answer only once open() was called
    };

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
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }
    void setReply(const Reply &r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reply = r;
    }
    QList<QByteArray> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void open() { m_gate = true; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

private:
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
                    const int length = request.mid(at + 16, request.indexOf("\r\n", at) - at - 16).toInt();
                    if (request.size() >= header + 4 + length)
                        break;
                }
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, int(n));
            }
            Reply reply;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests << request;
                reply = m_reply;
            }
            for (int i = 0; reply.gated && !m_gate && i < 1000; ++i) // at most 10 s
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            m_gate = false;
            if (reply.silent) {
                for (int i = 0; i < 600 && !m_stop; ++i) // at most 6 s
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_gate{false};
    std::mutex m_mutex;
    Reply m_reply;
    QList<QByteArray> m_requests;
    std::thread m_thread;
};

QByteArray httpAnswer(const QByteArray &json)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
           + "\r\n\r\n" + json;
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
    void md5Vectors_data();
    void md5Vectors();
    void baseNames_data();
    void baseNames();
    void submitToClient();
    void answers_data();
    void answers();
    void sevenZipFailures_data();
    void sevenZipFailures();
    void listedAccountArchive();
    void blockModeJobFile();
    void virusCheckBackup();
    void jobFolderBlocked();
    void negativeFrameStops();
    void escapeHeldAndSecondSubmit();
    void saveQuestionCancelled();
    void jobFolderBesideScene();

private:
    void writeIni(const QStringList &extra = {});
    void writeWrapper(const QByteArray &script);
    void writeScene(const QJsonObject &analysis);
    // Opens the panel, runs `before`, presses Submit and waits for the worker.
    // Returns whether the panel was still open when the worker had ended.
    bool submit(std::function<void(HWND)> before = nullptr, std::function<void(HWND)> after = nullptr,
                std::function<void()> during = nullptr);
    QStringList boxTexts() const;
    QString jobFolder(const QString &job) const;

    QTemporaryDir m_dir;
    QString m_common, m_local, m_scene;
    HMODULE m_module = nullptr;
    std::unique_ptr<Listener> m_listener;
};

void TestKepSubmit::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_common = m_dir.filePath("common");
    m_local = m_dir.filePath("local");
    QVERIFY(QDir().mkpath(m_common + "/KEP Rendering/script"));
    QVERIFY(QDir().mkpath(m_common + "/KEP Rendering/7-Zip"));
    QVERIFY(QDir().mkpath(m_local));
    QVERIFY(QDir().mkpath(m_dir.filePath("scenes")));
    for (const char *name : {"MaxRenderGlobalsParser.mse", "KepAntivirusAdsl_UTF8.ms", "KepAntivirusAlc_UTF8.ms",
                             "KepAntivirusCrp_UTF8.ms"}) {
        QFile f(m_common + "/KEP Rendering/script/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_common.toStdString());
    minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, m_local.toStdString());
    minwin::SetSharedMemoryPrefix("tst_kep_submit_" + std::to_string(getpid()) + "_");
    minwin::SetIdleTimeout(30000);
    m_module = LoadLibraryW(u16(QOR_BINARY_DIR "/bin/KEP_Rendering_2026.so").c_str());
    QVERIFY(m_module);
    g_hInstance = m_module;
    m_listener = std::make_unique<Listener>();
}

void TestKepSubmit::init()
{
    maxhost::Reset();
    minwin::ClearScript();
    minwin::ClearMessageBoxes();
    minwin::ClearFailures();
    m_listener->clear();
    Listener::Reply accepted;
    accepted.first = httpAnswer("{\"ret\": 10001}");
    m_listener->setReply(accepted);
    writeIni();
    writeWrapper("#!/bin/sh\nexec 7z \"$@\" > /dev/null\n");
    QJsonObject analysis{{"version", "2026"}, {"app_version", "2026"},
                         {"cameras", QJsonArray{QJsonObject{{"name", "Camera001"}}}},
                         {"image_width", "640"}, {"image_height", "480"}, {"start_frame", "0"},
                         {"image_format", "png"}, {"gamma_out", "2.2"}};
    writeScene(analysis);
    GetPanelState().submitStatus = ThreadIdle;
}

void TestKepSubmit::writeIni(const QStringList &extra)
{
    QFile f(m_common + "/KEP Rendering/script/qor_plugin.ini");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(("[general]\r\nip=192.0.2.7\r\nport=" + QString::number(m_listener ? m_listener->port() : 0)
             + "\r\nlowerversion=1.3.7\r\n" + extra.join("\r\n") + "\r\n").toUtf8());
}

void TestKepSubmit::writeWrapper(const QByteArray &script)
{
    QFile f(m_common + "/KEP Rendering/7-Zip/7z.exe");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(script);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestKepSubmit::writeScene(const QJsonObject &analysis)
{
    m_scene = m_dir.filePath("scenes/hall.max");
    QFile f(m_scene);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(QJsonObject{{"analysis", analysis}}).toJson());
    maxhost::SetCurrentFile(m_scene.toStdString());
}

QString TestKepSubmit::jobFolder(const QString &job) const
{
    return m_local + "/KEPCLOUD Render Farm For Effect/cache/plugin_scenes/" + job + "_plugin_output";
}

bool TestKepSubmit::submit(std::function<void(HWND)> before, std::function<void(HWND)> after,
                           std::function<void()> during)
{
    bool open = false;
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
        minwin::PushAction(action(minwin::Action::Cancel, 102));
    };
    minwin::Action start = action(minwin::Action::Call, 102);
    start.call = [&, wait](HWND dlg) {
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
    OpenMainPanel(GetConfigMgr());
    // The worker may still be finishing after a panel that it closed.
    for (int i = 0; i < 6000 && GetPanelState().submitStatus == ThreadRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 6000 && GetPanelState().waitBoxStatus == ThreadRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    minwin::ClearScript();
    return open;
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

void TestKepSubmit::submitToClient()
{
    QVERIFY(!submit()); // 10001 closes the panel
    const auto requests = m_listener->requests();
    QCOMPARE(requests.size(), 1);
    const QByteArray request = requests[0];
    const int split = request.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = request.left(split).split('\n');
    const QByteArray body = request.mid(split + 4);
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QByteArray("POST / HTTP/1.1\r"));
    QCOMPARE(lines[1], QByteArray("Connection: Keep-Alive\r"));
    QCOMPARE(lines[2], QByteArray("Content-Type: application/json;charset=utf-8\r"));
    QCOMPARE(lines[3], QByteArray("User-Agent: A WinHTTP Program For Pellin Mill/1.0\r"));
    QCOMPARE(lines[4], "Content-Length: " + QByteArray::number(body.size()) + "\r");
    QCOMPARE(lines[5], "Host: 127.0.0.1:" + QByteArray::number(m_listener->port()));
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    QCOMPARE(json.keys(), QStringList({"PLUGIN_SAVE_SCENE_FILE", "compressPath", "filePath", "maxVersion", "scenePath"}));
    QVERIFY(body.indexOf("PLUGIN_SAVE_SCENE_FILE") < body.indexOf("compressPath")); // written sorted
    QCOMPARE(json.value("scenePath").toString(), m_scene);
    QCOMPARE(json.value("maxVersion").toString(), QString("3ds Max 2026"));
    QCOMPARE(json.value("PLUGIN_SAVE_SCENE_FILE").toInt(), 1);
    QVERIFY(json.value("compressPath").toString().startsWith(jobFolder("hall.max") + "/compress/hall_"));
    QVERIFY(json.value("filePath").toString().startsWith(jobFolder("hall.max") + "/json/"));

    // Answer 10001: string 98 with an empty caption.
    QCOMPARE(boxTexts(), QStringList{str(98)});
    QCOMPARE(qs(minwin::MessageBoxes()[0].caption), QString());

    // The archive: the scene packed with LZMA2.
    QProcess list;
    list.start("7z", {"l", "-slt", json.value("compressPath").toString()});
    QVERIFY(list.waitForFinished(60000));
    const QString listing = QString::fromUtf8(list.readAllStandardOutput());
    QVERIFY2(listing.contains("Path = hall.max"), qPrintable(listing));
    QVERIFY(listing.contains("Method = LZMA2"));

    // The job file, and the remembered keys of an unticked remember box.
    QFile job(json.value("filePath").toString());
    QVERIFY(job.open(QIODevice::ReadOnly));
    const QJsonObject doc = QJsonDocument::fromJson(job.readAll()).object();
    QCOMPARE(doc.value("effect_render_mode").toString(), QString("base"));
    QCOMPARE(doc.value("cameras").toArray().size(), 1);
    QCOMPARE(doc.value("name").toString(), m_scene);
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
    QVERIFY(minwin::Failures().empty());
}

void TestKepSubmit::answers_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("message"); // "" none; a number: that string
    QTest::addColumn<bool>("panelOpen");
    QTest::newRow("10010 with err") << httpAnswer("{\"ret\": 10010, \"err\": \"\xE9\x94\x99\xE8\xAF\xAF\"}") << 0
                                    << QByteArray() << false << QString::fromUtf8("错误") << true;
    QTest::newRow("unknown code") << httpAnswer("{\"ret\": 12345}") << 0 << QByteArray() << false << "" << true;
    QTest::newRow("no brace") << QByteArray("HTTP/1.1 500 Oops\r\n\r\n") << 0 << QByteArray() << false << "44" << true;
    QTest::newRow("closed") << QByteArray() << 0 << QByteArray() << false << "44" << true;
    QTest::newRow("split in two") << QByteArray("{\"ret\": 100") << 200 << QByteArray("01}") << false << "98" << false;
    QTest::newRow("3 KiB of json") << QByteArray("{\"ret\": 10002, \"pad\": \"" + QByteArray(3072, 'x') + "\"}") << 0
                                   << QByteArray() << false << "54" << true;
    QTest::newRow("silence") << QByteArray() << 0 << QByteArray() << true << "44" << true;
}

void TestKepSubmit::answers()
{
    QFETCH(QByteArray, first);
    QFETCH(int, pauseMs);
    QFETCH(QByteArray, second);
    QFETCH(bool, silent);
    QFETCH(QString, message);
    QFETCH(bool, panelOpen);
    Listener::Reply reply;
    reply.first = first;
    reply.pauseMs = pauseMs;
    reply.second = second;
    reply.silent = silent;
    m_listener->setReply(reply);
    writeIni({"answer_timeout=2"});
    bool submitEnabled = false;
    QCOMPARE(submit(nullptr, [&](HWND dlg) { submitEnabled = IsWindowEnabled(GetDlgItem(dlg, 1005)); }), panelOpen);
    QString expected = message;
    bool isNumber = false;
    const int id = message.toInt(&isNumber);
    if (isNumber)
        expected = str(id);
    QCOMPARE(boxTexts(), message.isEmpty() ? QStringList() : QStringList{expected});
    if (panelOpen)
        QVERIFY(submitEnabled); // controls enabled again
}

void TestKepSubmit::sevenZipFailures_data()
{
    QTest::addColumn<QByteArray>("wrapper");
    QTest::newRow("exit 2") << QByteArray("#!/bin/sh\nexit 2\n");
    QTest::newRow("no archive") << QByteArray("#!/bin/sh\nexit 0\n");
}

void TestKepSubmit::sevenZipFailures()
{
    QFETCH(QByteArray, wrapper);
    writeWrapper(wrapper);
    // A program named KEP beside "KEP Rendering": an unquoted path would start it.
    const QString trap = m_common + "/KEP";
    QFile t(trap);
    QVERIFY(t.open(QIODevice::WriteOnly));
    t.write("#!/bin/sh\ntouch \"$0.started\"\n");
    t.close();
    t.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir(jobFolder("hall.max") + "/json").removeRecursively();
    QVERIFY(submit());
    QCOMPARE(boxTexts(), QStringList{str(52)});
    QVERIFY(m_listener->requests().isEmpty());
    QVERIFY(QDir(jobFolder("hall.max") + "/json").entryList(QDir::Files).isEmpty());
    QVERIFY(!QFile::exists(trap + ".started"));
    QFile::remove(trap);
    const auto lines = minwin::ProcessCommandLines();
    QVERIFY(!lines.empty());
    QVERIFY(qs(lines.back()).startsWith("\"" + m_common + "/KEP Rendering/7-Zip/7z.exe\" a -mx=3"));
}

void TestKepSubmit::listedAccountArchive()
{
    const QString save = m_dir.filePath("save");
    QVERIFY(QDir().mkpath(save));
    writeIni({"archive_accounts=20240001,20240002", "archive_secret=test-secret"});
    auto block = [&](const char *name, const QByteArray &text) {
        const std::string shm = minwin::SharedMemoryName(u16(name));
        const int fd = shm_open(shm.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(write(fd, text.constData(), size_t(text.size())), ssize_t(text.size()));
        close(fd);
    };
    block("KEPLORA_USERNAME_DATA", QByteArray("20240002") + '\0');
    block("KEPLORA_PLUGIN_SAVE_PATH", save.toUtf8() + '\0');
    QVERIFY(!submit());
    shm_unlink(minwin::SharedMemoryName(u"KEPLORA_USERNAME_DATA").c_str());
    shm_unlink(minwin::SharedMemoryName(u"KEPLORA_PLUGIN_SAVE_PATH").c_str());
    const QJsonObject body = QJsonDocument::fromJson(m_listener->requests().value(0).mid(
        m_listener->requests().value(0).indexOf("\r\n\r\n") + 4)).object();
    const QString archive = body.value("compressPath").toString();
    QVERIFY2(archive.startsWith(save + "/hall/hall_"), qPrintable(archive));
    // The test derives the password itself.
    const QByteArray md5a = QCryptographicHash::hash("test-secrethall", QCryptographicHash::Md5).toHex();
    const QByteArray md5b = QCryptographicHash::hash("halltest-secret", QCryptographicHash::Md5).toHex();
    QProcess test;
    test.start("7z", {"t", "-p" + QString(md5a + md5b), archive});
    QVERIFY(test.waitForFinished(60000));
    QCOMPARE(test.exitCode(), 0);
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

void TestKepSubmit::blockModeJobFile()
{
    QJsonObject analysis{{"version", "2026"}, {"app_version", "2026"},
                         {"cameras", QJsonArray{QJsonObject{{"name", "Camera001"}}}},
                         {"image_width", "640"}, {"image_height", "480"}, {"start_frame", "0"},
                         {"image_format", "png"}, {"reference_file", QJsonArray{QJsonObject{{"path", "x"}}}}};
    writeScene(analysis);
    writeIni({"REMBER_SETTING=1", "NOBLOCK=0", "THREEBLOCK=1"}); // restored: the mode name stays empty
    QVERIFY(!submit([](HWND dlg) { CheckDlgButton(dlg, 1001, BST_CHECKED); }));
    const QByteArray request = m_listener->requests().value(0);
    const QJsonObject body = QJsonDocument::fromJson(request.mid(request.indexOf("\r\n\r\n") + 4)).object();
    QFile job(body.value("filePath").toString());
    QVERIFY(job.open(QIODevice::ReadOnly));
    const QByteArray text = job.readAll();
    QVERIFY(!text.startsWith("\xEF\xBB\xBF"));
    const QJsonObject doc = QJsonDocument::fromJson(text).object();
    QCOMPARE(doc.value("enable_blocking").toInt(), 1);
    QCOMPARE(doc.value("num_blocks").toInt(), 10);
    QCOMPARE(doc.value("distributed_render").toInt(), 0);
    QCOMPARE(doc.value("effect_render_mode").toString(), QString("block"));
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

void TestKepSubmit::virusCheckBackup()
{
    // The first backup name of the seeded generator is taken already.
    SetRandomSeedForTest(4242);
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
    QCOMPARE(runs.size(), size_t(4)); // analysis, then the three scripts
    for (size_t i = 1; i < runs.size(); ++i) {
        QVERIFY(qs(runs[i].script).startsWith("fileIn \"" + m_common + "/KEP Rendering/script/KepAntivirus"));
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

void TestKepSubmit::jobFolderBlocked()
{
    // A file where a parent of the job folder belongs.
    const QString local2 = m_dir.filePath("local2");
    QVERIFY(QDir().mkpath(local2));
    QFile blocker(local2 + "/KEPCLOUD Render Farm For Effect");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, local2.toStdString());
    const bool open = submit();
    minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, m_local.toStdString());
    QVERIFY(open);
    QCOMPARE(boxTexts(), QStringList{str(52)});
    QVERIFY(m_listener->requests().isEmpty());
}

void TestKepSubmit::negativeFrameStops()
{
    QJsonObject analysis{{"version", "2026"}, {"cameras", QJsonArray{QJsonObject{{"name", "Camera001"}}}},
                         {"image_width", "640"}, {"image_height", "480"}, {"start_frame", "-1"}};
    writeScene(analysis);
    QVERIFY(submit());
    QCOMPARE(boxTexts(), QStringList{str(41)});
    QVERIFY(m_listener->requests().isEmpty());
}

void TestKepSubmit::escapeHeldAndSecondSubmit()
{
    // The client answers only after the checks below: the worker runs meanwhile.
    Listener::Reply unknown;
    unknown.first = httpAnswer("{\"ret\": 12345}");
    unknown.gated = true;
    m_listener->setReply(unknown);
    int statusDuring = -2;
    const bool open = submit(nullptr, nullptr, [&] {
        minwin::PushAction(action(minwin::Action::Cancel, 102));
        minwin::PushAction(action(minwin::Action::Close, 102));
        minwin::Action again = action(minwin::Action::Call, 102);
        again.call = [&](HWND dlg) {
            statusDuring = GetPanelState().submitStatus;
            StartSubmission(dlg); // a second Submit while the worker runs
            m_listener->open();
        };
        minwin::PushAction(again);
    });
    QVERIFY(open); // neither Esc nor the close box ended it
    QCOMPARE(statusDuring, int(ThreadRunning));
    QCOMPARE(m_listener->requests().size(), 1);
    QVERIFY(boxTexts().isEmpty());
}

void TestKepSubmit::saveQuestionCancelled()
{
    maxhost::SetCheckForSaveResult(false);
    QVERIFY(submit());
    QVERIFY(m_listener->requests().isEmpty());
    QCOMPARE(GetPanelState().submitStatus.load(), int(ThreadFinished));
    bool asked = false;
    for (const auto &call : maxhost::SdkCalls())
        asked = asked || call.what == "CheckForSave";
    QVERIFY(asked);
}

void TestKepSubmit::jobFolderBesideScene()
{
    // The builds 2012 to 2024 put the job folder beside the saved scene.
    SetActiveProfile(2024);
    const bool open = submit();
    SetActiveProfile(2026);
    QVERIFY(!open);
    const QString folder = m_dir.filePath("scenes/hall.max_plugin_output");
    QCOMPARE(QDir(folder + "/json").entryList(QDir::Files).size(), 1);
    QCOMPARE(QDir(folder + "/compress").entryList(QDir::Files).size(), 1);
}

QTEST_GUILESS_MAIN(TestKepSubmit)
#include "tst_kep_submit.moc"
