// The headless Win32 layer: resource files, strings, profile files, shared
// memory and the modal loop with its script.

#include "planted_entry.h"
#include "minwin.h"
#include "minwin_host.h"

#include <QtTest>

#include <cerrno>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Copies the QString's UTF-16 code units as they are, with the length taken from the QString.
// Surrogate pairs stay two units and no terminator is needed.
std::u16string u16(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

// Callers also pass WCHAR arrays. std::u16string's constructor reads those up to their first
// terminator before this copy.
QString qs(const std::u16string &s)
{
    return QString(reinterpret_cast<const QChar *>(s.data()), int(s.size()));
}

// Truncates, writes every byte and leaves only owner read, write and execute bits, so the shebang
// script can be started by CreateProcessW. Any failed step makes the result false.
bool writeScript(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size()
           && f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Starts `script` with its output (and errors, with `errorsToo`) into a new
// pipe whose read end comes back in `readEnd`.
bool startIntoPipe(const QString &script, bool inheritable, bool inherit, bool errorsToo, HANDLE &readEnd,
                   PROCESS_INFORMATION &info)
{
    // The flag sets inheritability for both ends as created. The read end is then made
    // non-inheritable, so only the write end can reach the child.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0) || !SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0))
        return false;
    // hStdInput stays null, so the child gets no input of ours. Without errorsToo, standard error
    // is null as well.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = errorsToo ? writeEnd : nullptr;
    // The quotes keep a script path with blanks as one argument. CreateProcessW needs a writable
    // buffer, hence a local string.
    std::u16string line = u16("\"" + script + "\"");
    const BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, inherit ? TRUE : FALSE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &info);
    // The parent's copy of the write end is closed even when the start failed. After that, only
    // the child and whatever it starts hold write ends, so the reader sees ERROR_BROKEN_PIPE once
    // they have all ended.
    return CloseHandle(writeEnd) && started;
}

// Resource text the whole suite runs on. STRING lines give an id and quoted text with escapes;
// DIALOG 500 holds CONTROL lines up to END, each with an id, class, four numbers, text and
// optional flags. String 3 is 280 characters, for the truncation check. Up-down 11 has edit 10 as
// its buddy with SETBUDDYINT, so a spin writes the number into the edit. Static 22 sits between
// radios 21 and 23, so checking B clears A but leaves C checked. Control 13 is disabled and 31
// hidden, for scriptFailures.
const char kResources[] =
    "# test resources\n"
    "STRING 1 \"plain\"\n"
    "STRING 2 \"line\\r\\nbreak \\\"quoted\\\" \\\\ back \\u4E2D\"\n"
    "STRING 3 \"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789\"\n"
    "DIALOG 500 300 200 \"Test dialog\"\n"
    "  CONTROL 10 EDIT 0 0 50 20 \"start\"\n"
    "  CONTROL 11 UPDOWN 50 0 10 20 \"\" BUDDY=10 SETBUDDYINT\n"
    "  CONTROL 12 BUTTON 0 30 50 20 \"Go\"\n"
    "  CONTROL 13 BUTTON 0 60 50 20 \"Off\" DISABLED\n"
    "  CONTROL 14 CHECKBOX 0 90 50 20 \"Box\"\n"
    "  CONTROL 20 RADIO 0 120 50 20 \"A\" CHECKED\n"
    "  CONTROL 21 RADIO 0 150 50 20 \"B\"\n"
    "  CONTROL 22 STATIC 0 170 50 20 \"sep\"\n"
    "  CONTROL 23 RADIO 0 180 50 20 \"C\" CHECKED\n"
    "  CONTROL 30 COMBOBOX 60 30 80 20 \"\"\n"
    "  CONTROL 31 STATIC 60 60 80 20 \"hidden\" HIDDEN\n"
    "END\n";

// What the test dialog procedure saw, for the checks.
struct Seen {
    // Each entry is "LOWORD:HIWORD" of a WM_COMMAND. A click on 12 gives "12:0", and EN_CHANGE
    // from edit 10 gives "10:768".
    std::vector<std::string> commands;
    // Set in WM_INITDIALOG to the thread that runs the procedure.
    std::thread::id procThread;
    // One entry per WM_USER + 1, whether posted or sent. crossThreadSendAndPost expects the
    // dialog's own thread every time.
    std::vector<std::thread::id> userThreads;
    int timerTicks = 0;
    // Atomic because a separate thread sets it while the procedure reads it on each WM_TIMER.
    std::atomic<bool> stopFlag{false};
    // Zero lets the spin through; non-zero refuses it, as spinAndRefusal relies on.
    int spinResult = 0; // what the procedure answers to UDN_DELTAPOS
};
// The procedure is a plain function pointer without state, so it reaches the fixture's Seen
// through this pointer. init() sets it before each test.
Seen *g_seen = nullptr;

// WM_INITDIALOG sets the up-down range to 0..20 and fills the combo with two items. IDCANCEL ends
// the dialog with 7, and WM_TIMER ends it with 11 once stopFlag is set. WM_USER + 1 returns lParam
// + 1. Messages it does not handle return FALSE, which is how WM_CLOSE reaches the layer's own
// handling.
INT_PTR TestDlgProc(HWND dlg, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        g_seen->procThread = std::this_thread::get_id();
        SendDlgItemMessageW(dlg, 11, UDM_SETRANGE32, 0, 20);
        SendDlgItemMessageW(dlg, 30, CB_ADDSTRING, 0, LPARAM(u"100%"));
        SendDlgItemMessageW(dlg, 30, CB_ADDSTRING, 0, LPARAM(u"50%"));
        return TRUE;
    case WM_COMMAND:
        g_seen->commands.push_back(std::to_string(LOWORD(wParam)) + ":" + std::to_string(HIWORD(wParam)));
        // IDCANCEL is 2, so a cancel shows up as "2:0" in commands before the dialog returns 7.
        if (LOWORD(wParam) == IDCANCEL)
            EndDialog(dlg, 7);
        return TRUE;
    case WM_NOTIFY:
        if (reinterpret_cast<NMHDR *>(lParam)->code == UDN_DELTAPOS) {
            // A WM_NOTIFY answer travels in DWLP_MSGRESULT, and returning TRUE tells the layer to
            // use it. A non-zero answer to UDN_DELTAPOS refuses the new position.
            SetWindowLongPtrW(dlg, DWLP_MSGRESULT, g_seen->spinResult);
            return TRUE;
        }
        return FALSE;
    case WM_TIMER:
        ++g_seen->timerTicks;
        if (g_seen->stopFlag)
            EndDialog(dlg, 11);
        return TRUE;
    case WM_USER + 1:
        g_seen->userThreads.push_back(std::this_thread::get_id());
        // Posting 1 and sending 41 give 2 and 42; the sender in crossThreadSendAndPost checks for
        // 42.
        return LPARAM(lParam) + 1;
    default:
        return FALSE;
    }
}

} // namespace

// QtTest runs the slots in declaration order. initTestCase and cleanupTestCase run once around the
// suite, and init runs before each test function.
class TestMinwin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void resourceFileErrors_data();
    void resourceFileErrors();
    void strings();
    void profile_data();
    void profile();
    void profileKeepsOtherContent();
    void sharedMemory();
    void scriptedControls();
    void spinAndRefusal();
    void scriptFailures();
    void crossThreadSendAndPost();
    void timersOnVirtualClock();
    void messageBoxes();
    void closeWithoutHandlerCancels();
    void textScript();
    void commandLines_data();
    void commandLines();
    void processExitCode();
    void childOutputThroughPipe_data();
    void childOutputThroughPipe();
    void terminateEndsWhatItStarted_data();
    void terminateEndsWhatItStarted();
    void threads();
    void fileAttributes();
    void writesTakeOnlyPlainFiles_data();
    void writesTakeOnlyPlainFiles();

private:
    // Holds test.lang and each test's scratch files; it is removed with the fixture.
    QTemporaryDir m_dir;
    // Loaded once from test.lang and freed in cleanupTestCase; every dialog and string test reads
    // from it.
    HINSTANCE m_module = nullptr;
    Seen m_seen;
};

void TestMinwin::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QFile f(m_dir.filePath("test.lang"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(kResources);
    f.close();
    // Parse problems do not stop creation: they are recorded in minwin::Failures(), as
    // resourceFileErrors shows.
    m_module = minwin::CreateResourceModule(f.fileName().toStdString());
    // scriptFailures lowers this to 300 and puts 3000 back before its checks.
    minwin::SetIdleTimeout(3000);
}

void TestMinwin::init()
{
    g_seen = &m_seen;
    m_seen.commands.clear();
    m_seen.userThreads.clear();
    m_seen.timerTicks = 0;
    m_seen.stopFlag = false;
    m_seen.spinResult = 0;
    // The script queue, failure list and message-box log are global to the layer and would
    // otherwise carry from one test into the next.
    minwin::ClearScript();
    minwin::ClearFailures();
    minwin::ClearMessageBoxes();
}

void TestMinwin::cleanupTestCase()
{
    QVERIFY(FreeLibrary(m_module));
}

void TestMinwin::resourceFileErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    // The expected error is matched with endsWith, so only the "line N: ..." tail has to agree.
    QTest::newRow("unknown class") << "DIALOG 1 1 1 \"t\"\nCONTROL 5 SLIDER 0 0 1 1 \"\"\nEND\n" << "line 2: unknown control class SLIDER";
    QTest::newRow("missing end") << "DIALOG 1 1 1 \"t\"\n" << "line 1: DIALOG without END";
    QTest::newRow("bad escape") << "STRING 4 \"a\\qb\"\n" << "line 1: STRING <id> \"text\" expected";
    QTest::newRow("control outside") << "CONTROL 5 EDIT 0 0 1 1 \"\"\n" << "line 1: CONTROL outside a DIALOG";
}

void TestMinwin::resourceFileErrors()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    const QString path = m_dir.filePath("bad.lang");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
    f.close();
    // Even a file with errors yields a handle that FreeLibrary accepts once.
    HINSTANCE bad = minwin::CreateResourceModule(path.toStdString());
    WCHAR buffer[16];
    // No row leaves a usable string 4: the "bad escape" row's only STRING is rejected and the
    // others define none. Exactly one failure must be recorded.
    QCOMPARE(LoadStringW(bad, 4, buffer, 16), 0);
    const auto failures = minwin::Failures();
    QCOMPARE(failures.size(), size_t(1));
    QVERIFY2(QString::fromStdString(failures[0]).endsWith(error), failures[0].c_str());
    QVERIFY(FreeLibrary(bad));
    // A module already freed is refused, not freed twice.
    QVERIFY(!FreeLibrary(bad));
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

void TestMinwin::strings()
{
    WCHAR buffer[256];
    // The result counts the characters copied, without the terminator: "plain" gives 5.
    QCOMPARE(LoadStringW(m_module, 1, buffer, 256), 5);
    QCOMPARE(qs(buffer), QString("plain"));
    QVERIFY(LoadStringW(m_module, 2, buffer, 256) > 0);
    QCOMPARE(qs(buffer), QString::fromUtf8("line\r\nbreak \"quoted\" \\ back 中"));
    // 280 characters into 256: 255 and the terminator.
    QCOMPARE(LoadStringW(m_module, 3, buffer, 256), 255);
    QCOMPARE(int(std::u16string(buffer).size()), 255);
    // An unknown id, and below it a null module, both give 0.
    QCOMPARE(LoadStringW(m_module, 99, buffer, 256), 0);
    QCOMPARE(LoadStringW(nullptr, 1, buffer, 256), 0);
}

void TestMinwin::profile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("utf-8") << QByteArray("[general]\r\nip=127.0.0.1\r\n") << "ip" << "127.0.0.1";
    // The section and key match regardless of case, and blanks around the value are trimmed: "
    // 8080 " reads as "8080".
    QTest::newRow("case and blanks") << QByteArray("[GENERAL]\nPort = 8080 \n") << "port" << "8080";
    // Surrounding double quotes are stripped from the value.
    QTest::newRow("quoted") << QByteArray("[general]\nlowerversion=\"1.3.7\"\n") << "lowerversion" << "1.3.7";
    // "ip" exists only under [other], so the empty default comes back.
    QTest::newRow("other section") << QByteArray("[other]\nip=x\n[general]\n") << "ip" << "";
    QTest::newRow("utf-8 bom chinese") << QByteArray("\xEF\xBB\xBF[general]\nname=渲染\n") << "name" << QString::fromUtf8("渲染");
    QByteArray utf16("\xFF\xFE", 2);
    const QString text = QString::fromUtf8("[general]\r\nname=中文\r\n");
    // After the FF FE mark, the code units are appended two bytes each in host byte order.
    utf16.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    QTest::newRow("utf-16 bom") << utf16 << "name" << QString::fromUtf8("中文");
}

void TestMinwin::profile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QString path = m_dir.filePath("read.ini");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    WCHAR out[64];
    // The empty string is the default, and 64 is the buffer size in characters.
    GetPrivateProfileStringW(u"general", u16(key).c_str(), u"", out, 64, u16(path).c_str());
    QCOMPARE(qs(out), value);
    // A write round-trips in the file's own encoding.
    QVERIFY(WritePrivateProfileStringW(u"general", u"REMBER_SETTING", u"1", u16(path).c_str()));
    GetPrivateProfileStringW(u"general", u16(key).c_str(), u"", out, 64, u16(path).c_str());
    QCOMPARE(qs(out), value);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Checks that the byte-order mark survives a write only when the file started with one: UTF-16
    // files stay UTF-16, and others do not gain the mark.
    QCOMPARE(f.read(2) == QByteArray("\xFF\xFE", 2), content.startsWith("\xFF\xFE"));
}

void TestMinwin::profileKeepsOtherContent()
{
    const QString path = m_dir.filePath("sub\\keep.ini"); // "\" separates
    QDir(m_dir.path()).mkpath("sub");
    QFile f(m_dir.filePath("sub/keep.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Holds a comment, blank lines and three sections. The writes below must leave everything they
    // do not touch exactly in place.
    f.write("; comment\r\n[other]\r\na=1\r\n\r\n[general]\r\nip=1.2.3.4\r\nport=80\r\n\r\n[tail]\r\nz=9\r\n");
    f.close();
    const std::u16string file = u16(path);
    // An existing key keeps its position and only its value changes.
    QVERIFY(WritePrivateProfileStringW(u"general", u"port", u"9000", file.c_str()));
    // A new key goes after the section's last key, ahead of the blank line that follows it.
    QVERIFY(WritePrivateProfileStringW(u"general", u"NOBLOCK", u"1", file.c_str()));
    // A section that does not exist is appended at the end of the file.
    QVERIFY(WritePrivateProfileStringW(u"fresh", u"k", u"v", file.c_str()));
    // A null value deletes the key. The [other] header and its blank line stay.
    QVERIFY(WritePrivateProfileStringW(u"other", u"a", nullptr, file.c_str()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()),
             QString("; comment\r\n[other]\r\n\r\n[general]\r\nip=1.2.3.4\r\nport=9000\r\nNOBLOCK=1\r\n\r\n"
                     "[tail]\r\nz=9\r\n[fresh]\r\nk=v\r\n"));
    // A value of 2047 characters fits a buffer of 2048; a longer one is cut.
    const std::u16string longValue(3000, u'x');
    QVERIFY(WritePrivateProfileStringW(u"general", u"ip", longValue.c_str(), file.c_str()));
    WCHAR out[2048];
    // 3000 characters are stored; the read fills 2047 and a terminator and returns 2047.
    QCOMPARE(GetPrivateProfileStringW(u"general", u"ip", u"", out, 2048, file.c_str()), DWORD(2047));
}

void TestMinwin::sharedMemory()
{
    // The process id in the prefix keeps runs of this test apart in the shared-memory namespace.
    const std::string prefix = "tst_minwin_" + std::to_string(getpid()) + "_";
    minwin::SetSharedMemoryPrefix(prefix);
    const int before = minwin::OpenHandleCount();
    QVERIFY(OpenFileMappingW(FILE_MAP_READ, FALSE, u"MISSING") == nullptr);
    // Opening a name nobody created fails with ERROR_FILE_NOT_FOUND, as on Windows.
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    // The object is created with shm_open directly, as another process would, under the name the
    // layer derives from "BLOCK".
    const std::string name = minwin::SharedMemoryName(u"BLOCK");
    const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
    QVERIFY(fd >= 0);
    // The object is 100 bytes, under one page. A view size of 0 below maps all of it.
    QCOMPARE(ftruncate(fd, 100), 0);
    QCOMPARE(write(fd, "abc", 3), ssize_t(3));
    close(fd);

    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, u"BLOCK");
    QVERIFY(h);
    const void *view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
    QVERIFY(view);
    MEMORY_BASIC_INFORMATION info;
    QCOMPARE(VirtualQuery(view, &info, sizeof info), sizeof info);
    QCOMPARE(info.RegionSize, SIZE_T(sysconf(_SC_PAGESIZE))); // whole pages, as on Windows
    // Bytes after "abc" are zero from ftruncate, so reading up to the first NUL gives exactly
    // "abc".
    QCOMPARE(QByteArray(static_cast<const char *>(view)), QByteArray("abc"));
    // The mapping handle and the view each count once: two above the starting count, and back to
    // it after both are released.
    QCOMPARE(minwin::OpenHandleCount(), before + 2);
    QVERIFY(UnmapViewOfFile(view));
    QVERIFY(CloseHandle(h));
    QCOMPARE(minwin::OpenHandleCount(), before);
    // The test created the object, so the test removes it.
    shm_unlink(name.c_str());
}

void TestMinwin::scriptedControls()
{
    // Every action addresses dialog 500. The modal loop takes them from the queue in order.
    auto push = [](minwin::Action::Kind kind, int control, int index = 0, const QString &text = QString()) {
        minwin::Action a;
        a.kind = kind;
        a.dialog = 500;
        a.control = control;
        a.index = index;
        a.text = u16(text);
        minwin::PushAction(a);
    };
    std::string dump;
    push(minwin::Action::Click, 12);
    push(minwin::Action::Click, 14);
    // Checking B clears A in its group. C stays checked because static 22 separates it.
    push(minwin::Action::Click, 21);
    // Typing into the edit produces EN_CHANGE, which is the "10:768" entry.
    push(minwin::Action::Type, 10, 0, QString::fromUtf8("新"));
    // Selecting item 1 notifies with HIWORD 1, giving "30:1", and the combo's text becomes "50%".
    push(minwin::Action::Select, 30, 1);
    minwin::Action check;
    check.kind = minwin::Action::Call;
    check.dialog = 500;
    // Runs inside the modal loop with the dialog's handle. dump lives until DialogBoxParamW has
    // returned, so the capture by reference holds.
    check.call = [&dump](HWND dlg) {
        dump = minwin::Dump(dlg);
        // A control's handle leads back to the template id of the dialog that owns it.
        QCOMPARE(minwin::DialogTemplateId(GetDlgItem(dlg, 10)), 500);
    };
    minwin::PushAction(check);
    push(minwin::Action::Cancel, 0);
    QCOMPARE(DialogBoxParamW(m_module, MAKEINTRESOURCEW(500), nullptr, TestDlgProc, 0), INT_PTR(7));
    QVERIFY(minwin::Failures().empty());
    // Every queued action was used up before the dialog ended.
    QCOMPARE(minwin::PendingActions(), size_t(0));
    const std::vector<std::string> commands{"12:0", "14:0", "21:0", "10:768", "30:1", "2:0"};
    QCOMPARE(m_seen.commands, commands);
    // The dump lists each control in template order with its text and state. The up-down is still
    // at pos=0 because nothing spun it.
    QCOMPARE(QString::fromStdString(dump), QString::fromUtf8(
        "dialog 500 \"Test dialog\"\n"
        "  10 EDIT \"新\"\n"
        "  11 UPDOWN \"\" range=0..20 pos=0\n"
        "  12 BUTTON \"Go\"\n"
        "  13 BUTTON \"Off\" disabled\n"
        "  14 CHECKBOX \"Box\" checked\n"
        "  20 RADIO \"A\"\n"
        "  21 RADIO \"B\" checked\n"
        "  22 STATIC \"sep\"\n"
        "  23 RADIO \"C\" checked\n"
        "  30 COMBOBOX \"50%\" items=[\"100%\",\"50%\"] sel=1\n"
        "  31 STATIC \"hidden\" hidden\n"));
}

void TestMinwin::spinAndRefusal()
{
    // Accepted spin: the buddy takes the integer position; refused: unchanged.
    minwin::Action spin;
    spin.kind = minwin::Action::Spin;
    spin.dialog = 500;
    spin.control = 11;
    spin.index = 25; // clamped to the range's 20
    // First spin: 25 is clamped to 20 and the procedure answers 0. The buddy is set to "20" and
    // sends one EN_CHANGE.
    minwin::PushAction(spin);
    minwin::Action refuse;
    refuse.kind = minwin::Action::Call;
    refuse.dialog = 500;
    // Runs between the two spins. After its check it sets spinResult so the next UDN_DELTAPOS is
    // refused.
    refuse.call = [this](HWND dlg) {
        WCHAR text[16];
        GetDlgItemTextW(dlg, 10, text, 16);
        QCOMPARE(qs(text), QString("20"));
        m_seen.spinResult = 1;
    };
    minwin::PushAction(refuse);
    // The second spin asks for -3 but is refused. The position stays 20, and no second EN_CHANGE
    // is sent.
    spin.index = -3;
    minwin::PushAction(spin);
    minwin::Action check;
    check.kind = minwin::Action::Call;
    check.dialog = 500;
    check.call = [](HWND dlg) {
        QCOMPARE(SendDlgItemMessageW(dlg, 11, UDM_GETPOS32, 0, 0), LRESULT(20));
        // The dialog is ended from inside the script; DialogBoxParamW returns this 3.
        EndDialog(dlg, 3);
    };
    minwin::PushAction(check);
    QCOMPARE(DialogBoxParamW(m_module, MAKEINTRESOURCEW(500), nullptr, TestDlgProc, 0), INT_PTR(3));
    QVERIFY(minwin::Failures().empty());
    QCOMPARE(m_seen.commands, std::vector<std::string>{"10:768"}); // EN_CHANGE of the buddy
}

void TestMinwin::scriptFailures()
{
    // A disabled and a hidden control refuse the action; then nothing is left
    // to do and the dialog fails after the idle time-out instead of hanging.
    minwin::SetIdleTimeout(300);
    // A failing step is recorded and the script moves on. Once the queue is empty and the dialog
    // sits idle, the idle failure is added and the dialog returns -1. A null error pointer is
    // allowed.
    minwin::LoadScript("500 click 13\n500 click 31\n500 select 30 5\n", nullptr);
    QCOMPARE(DialogBoxParamW(m_module, MAKEINTRESOURCEW(500), nullptr, TestDlgProc, 0), INT_PTR(-1));
    // Restored before any check, because a failing QCOMPARE returns at once and would leave 300
    // for later tests.
    minwin::SetIdleTimeout(3000);
    const std::vector<std::string> failures{
        "dialog 500: control 13: control is disabled",
        "dialog 500: control 31: control is hidden",
        "dialog 500: control 30: no item 5",
        "dialog 500: idle with an empty script",
    };
    QCOMPARE(minwin::Failures(), failures);
    // None of the refused actions reached the procedure as a command.
    QVERIFY(m_seen.commands.empty());
    // A template id the module does not contain also gives -1.
    QCOMPARE(DialogBoxParamW(m_module, MAKEINTRESOURCEW(404), nullptr, TestDlgProc, 0), INT_PTR(-1));
}

void TestMinwin::crossThreadSendAndPost()
{
    std::thread worker;
    LRESULT sentResult = 0;
    minwin::Action start;
    start.kind = minwin::Action::Call;
    start.dialog = 500;
    start.call = [&](HWND dlg) {
        // Posted from the dialog's thread, so it runs there later; this is the first of the two
        // userThreads entries.
        PostMessageW(dlg, WM_USER + 1, 0, 1);
        // sentResult is captured by reference; the worker is joined before it is read.
        worker = std::thread([dlg, &sentResult] {
            // Blocks until the dialog's thread has run the procedure.
            sentResult = SendMessageW(dlg, WM_USER + 1, 0, 41);
            // Control state can be set from here; the notification goes to
            // the dialog's thread.
            SetDlgItemTextW(dlg, 10, u"from worker");
            // The procedure leaves WM_CLOSE unhandled, so the layer turns it into IDCANCEL and the
            // dialog ends with 7.
            PostMessageW(dlg, WM_CLOSE, 0, 0);
        });
    };
    minwin::PushAction(start);
    QCOMPARE(DialogBoxParamW(m_module, MAKEINTRESOURCEW(500), nullptr, TestDlgProc, 0), INT_PTR(7));
    // Joined only after the modal loop ends. The worker's own post is what ends that loop.
    worker.join();
    QCOMPARE(sentResult, LRESULT(42));
    // Both the posted and the sent WM_USER + 1 ran on this, the dialog's, thread.
    QCOMPARE(m_seen.userThreads.size(), size_t(2));
    for (const auto &t : m_seen.userThreads)
        QCOMPARE(t, std::this_thread::get_id());
    // The worker's SetDlgItemTextW produced the EN_CHANGE before the cancel from WM_CLOSE.
    QCOMPARE(m_seen.commands, (std::vector<std::string>{"10:768", "2:0"}));
    // A message to a window that is gone returns at once.
    QCOMPARE(SendMessageW(reinterpret_cast<HWND>(&m_seen), WM_USER + 1, 0, 0), LRESULT(0));
}

void TestMinwin::timersOnVirtualClock()
{
    // A 30 ms timer polls a flag another thread sets, as the wait box does.
    std::thread setter;
    minwin::Action start;
    start.kind = minwin::Action::Call;
    start.dialog = 500;
    start.call = [&](HWND dlg) {
        // SetTimer returns the id it was given, 1.
        QCOMPARE(SetTimer(dlg, 1, 30, nullptr), UINT_PTR(1));
        // The setter sleeps 50 ms of real time, while each timer tick moves the virtual clock by
        // exactly the timer's 30.
        setter = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_seen.stopFlag = true;
        });
    };
    minwin::PushAction(start);
    const uint64_t before = minwin::VirtualTime();
    QCOMPARE(DialogBoxParamW(m_module, MAKEINTRESOURCEW(500), nullptr, TestDlgProc, 0), INT_PTR(11));
    setter.join();
    QVERIFY(m_seen.timerTicks >= 1);
    // Worked example: three ticks before the flag is seen means a virtual advance of 90.
    QCOMPARE(minwin::VirtualTime() - before, uint64_t(30) * uint64_t(m_seen.timerTicks));
    QVERIFY(minwin::Failures().empty());
}

void TestMinwin::messageBoxes()
{
    // Gives the first box an owner, which the log records.
    HWND host = minwin::CreateHostWindow(u"host");
    // The observer sees each box in the box's own thread.
    std::vector<std::pair<std::u16string, std::thread::id>> observed;
    // The observer runs on whichever thread shows the box; it is removed before the third box, so
    // it sees two.
    minwin::SetMessageBoxObserver([&](const minwin::MessageBoxRecord &r) {
        observed.emplace_back(r.text, std::this_thread::get_id());
    });
    // Only the first box is answered by the script, with IDNO.
    minwin::LoadScript("box no\n", nullptr);
    QCOMPARE(MessageBoxExW(host, u"question", u"caption", MB_YESNO, 1033), IDNO);
    std::thread::id workerId;
    std::thread other([&workerId] {
        workerId = std::this_thread::get_id();
        // No scripted answer is left. An MB_OK box answers IDOK, as boxes[1] shows.
        MessageBoxExW(nullptr, u"from a worker", u"", MB_OK, 1);
    });
    other.join();
    minwin::SetMessageBoxObserver(nullptr);
    QCOMPARE(observed.size(), size_t(2));
    QCOMPARE(observed[0].second, std::this_thread::get_id());
    QCOMPARE(qs(observed[1].first), QString("from a worker"));
    QCOMPARE(observed[1].second, workerId);
    QCOMPARE(MessageBoxExW(nullptr, u"asked", u"c", MB_YESNO, 1), IDYES); // default answer
    const auto boxes = minwin::MessageBoxes();
    // The log keeps all three boxes in order, including the one the observer no longer saw.
    QCOMPARE(boxes.size(), size_t(3));
    QCOMPARE(boxes[0].owner, host);
    QCOMPARE(qs(boxes[0].text), QString("question"));
    QCOMPARE(qs(boxes[0].caption), QString("caption"));
    QCOMPARE(boxes[0].type, UINT(MB_YESNO));
    QCOMPARE(boxes[0].language, WORD(1033));
    QVERIFY(boxes[0].scripted);
    QCOMPARE(boxes[0].thread, std::this_thread::get_id());
    QVERIFY(boxes[1].thread != std::this_thread::get_id());
    QCOMPARE(boxes[1].answer, IDOK);
    QVERIFY(!boxes[2].scripted);
}

void TestMinwin::closeWithoutHandlerCancels()
{
    // The script closes the dialog. With no WM_CLOSE handler in the procedure, this becomes an
    // IDCANCEL command and the result is 7.
    minwin::LoadScript("500 close\n", nullptr);
    QCOMPARE(DialogBoxParamW(m_module, MAKEINTRESOURCEW(500), nullptr, TestDlgProc, 0), INT_PTR(7));
    QCOMPARE(m_seen.commands, std::vector<std::string>{"2:0"});
}

void TestMinwin::textScript()
{
    std::string error;
    // Text for "type" must be quoted; the error carries the line number.
    QVERIFY(!minwin::LoadScript("500 type 10 unquoted\n", &error));
    QCOMPARE(QString::fromStdString(error), QString("line 1: quoted text expected"));
    // "maybe" is not an answer a box accepts, so the script is refused.
    QVERIFY(!minwin::LoadScript("box maybe\n", &error));
    QCOMPARE(minwin::PendingActions(), size_t(0)); // nothing of a bad script is queued
    // The comment line is skipped, leaving four actions. The type text decodes to a "b" with
    // quotes inside it.
    QVERIFY(minwin::LoadScript("# note\n500 type 10 \"a \\\"b\\\"\"\n500 spin 11 -1\n500 dump\n500 cancel\n", &error));
    QCOMPARE(minwin::PendingActions(), size_t(4));
    // A dump goes to the host's sink, never to standard output.
    std::string dumped;
    // The sink gets the dump text for the "dump" step.
    minwin::SetDumpSink([&dumped](const std::string &text) { dumped += text; });
    QCOMPARE(DialogBoxParamW(m_module, MAKEINTRESOURCEW(500), nullptr, TestDlgProc, 0), INT_PTR(7));
    minwin::SetDumpSink(nullptr);
    // Typing gives one EN_CHANGE. The spin of -1 is clamped to 0, writes "0" into the buddy and
    // gives the second one, which is why the dump shows EDIT "0".
    QCOMPARE(m_seen.commands, (std::vector<std::string>{"10:768", "10:768", "2:0"}));
    QVERIFY2(QString::fromStdString(dumped).startsWith("dialog 500 \"Test dialog\"\n  10 EDIT \"0\"\n  11 UPDOWN"), dumped.c_str());
}

void TestMinwin::commandLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("args");
    // The program name ends at a blank or its closing quote, and its back slashes are kept. In
    // later arguments, 2n back slashes before a quote give n and the quote toggles quoting; 2n+1
    // give n and a literal quote.
    QTest::newRow("quoted program and paths")
        << "\"C:\\Program Files\\7z.exe\" a -p\"x y\" \"D:\\a b\\c.max\""
        << QStringList({"C:\\Program Files\\7z.exe", "a", "-px y", "D:\\a b\\c.max"});
    QTest::newRow("program keeps back slashes") << "C:\\dir\\\"x\" y" << QStringList({"C:\\dir\\x", "y"});
    // Three back slashes then a quote: one back slash and a literal quote.
    QTest::newRow("escaped quote") << "p a\\\\\\\"b" << QStringList({"p", "a\\\"b"});
    // Two back slashes before the closing quote become one, and the quote ends the argument.
    QTest::newRow("back slashes before closing quote") << "p \"a\\\\\"" << QStringList({"p", "a\\"});
    QTest::newRow("plain back slashes") << "p a\\\\b" << QStringList({"p", "a\\\\b"});
    // Inside quotes, "" yields one literal quote and quoting continues.
    QTest::newRow("double quote inside quotes") << "p \"a\"\"b\"" << QStringList({"p", "a\"b"});
    // A quoted empty string stays as an empty argument.
    QTest::newRow("empty argument") << "p \"\" x" << QStringList({"p", "", "x"});
}

void TestMinwin::commandLines()
{
    QFETCH(QString, line);
    QFETCH(QStringList, args);
    QStringList got;
    for (const auto &a : minwin::SplitCommandLine(u16(line)))
        got << qs(a);
    QCOMPARE(got, args);
}

void TestMinwin::processExitCode()
{
    // The program path is quoted: a folder with a blank stays one argument.
    QDir(m_dir.path()).mkpath("a b");
    const QString script = m_dir.filePath("a b/exit.sh");
    // Exits 3 only when its first argument is "two words" as a whole, otherwise 9. So 3 proves
    // that both the program path and the argument stayed intact.
    QVERIFY(writeScript(script, "#!/bin/sh\n[ \"$1\" = \"two words\" ] && exit 3\nexit 9\n"));
    const int before = minwin::OpenHandleCount();
    std::u16string line = u16("\"" + script + "\" \"two words\"");
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    QVERIFY(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
    QCOMPARE(WaitForSingleObject(info.hProcess, INFINITE), DWORD(WAIT_OBJECT_0));
    DWORD code = 0;
    QVERIFY(GetExitCodeProcess(info.hProcess, &code));
    QCOMPARE(code, DWORD(3));
    QVERIFY(CloseHandle(info.hProcess));
    QVERIFY(CloseHandle(info.hThread));
    // Closing both process handles brings the count back; the wait and the exit code do not hold
    // any.
    QCOMPARE(minwin::OpenHandleCount(), before);
    std::u16string missing = u"\"/nonexistent/7z.exe\" a";
    // A program path that does not exist makes CreateProcessW fail.
    QVERIFY(!CreateProcessW(nullptr, &missing[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
}

void TestMinwin::childOutputThroughPipe_data()
{
    QTest::addColumn<bool>("inheritable"); // the write end
    QTest::addColumn<bool>("inherit");     // CreateProcessW's inheritHandles
    QTest::addColumn<QByteArray>("output");
    // Output and errors come through the pipe; input is empty, not ours.
    QTest::newRow("inherited") << true << true << QByteArray("out\nerr\n");
    QTest::newRow("end not inheritable") << false << true << QByteArray();
    QTest::newRow("handles not inherited") << true << false << QByteArray();
}

void TestMinwin::childOutputThroughPipe()
{
    QFETCH(bool, inheritable);
    QFETCH(bool, inherit);
    QFETCH(QByteArray, output);
    const QString script = m_dir.filePath("talk.sh");
    QVERIFY(writeScript(script, "#!/bin/sh\necho out\necho err >&2\nread line && echo \"read $line\"\nexit 0\n"));
    const int before = minwin::OpenHandleCount();
    HANDLE readEnd = nullptr;
    PROCESS_INFORMATION info{};
    QVERIFY(startIntoPipe(script, inheritable, inherit, true, readEnd, info));
    QByteArray got;
    char buffer[3]; // smaller than the output: several reads
    DWORD n = 0;
    // ReadFile returns data in pieces of at most 3 bytes until every write end is gone and it
    // fails. The 100-round cap keeps a stuck read from looping forever.
    for (int i = 0; i < 100 && ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr); ++i) {
        QVERIFY(n > 0);
        got.append(buffer, int(n));
    }
    // The loop must end on a closed pipe, not on another error.
    QCOMPARE(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
    QVERIFY(CloseHandle(readEnd));
    QCOMPARE(WaitForSingleObject(info.hProcess, INFINITE), DWORD(WAIT_OBJECT_0));
    QVERIFY(CloseHandle(info.hProcess));
    QVERIFY(CloseHandle(info.hThread));
    QCOMPARE(got, output);
    QCOMPARE(minwin::OpenHandleCount(), before);
}

void TestMinwin::terminateEndsWhatItStarted_data()
{
    QTest::addColumn<bool>("programEnded"); // before the call: only what it started runs on
    QTest::newRow("program running") << false;
    QTest::newRow("program ended") << true;
}

void TestMinwin::terminateEndsWhatItStarted()
{
    QFETCH(bool, programEnded);
    // The program starts a child of its own that holds the pipe too.
    const QString script = m_dir.filePath("hang.sh");
    // The script starts a background sleep, prints its pid and then either exits 5 or waits for
    // the sleep. Standard error is not piped here.
    QVERIFY(writeScript(script, programEnded ? "#!/bin/sh\nsleep 60 &\necho $!\nexit 5\n"
                                             : "#!/bin/sh\nsleep 60 &\necho $!\nwait\n"));
    const int before = minwin::OpenHandleCount();
    HANDLE readEnd = nullptr;
    PROCESS_INFORMATION info{};
    QVERIFY(startIntoPipe(script, true, true, false, readEnd, info));
    // Nothing there yet or the child's pid: peeking never waits.
    QByteArray got;
    // Peeks before reading so that ReadFile is only called for bytes already there. In between, it
    // waits 10 ms on the process.
    for (int i = 0; i < 1000 && !got.endsWith('\n'); ++i) {
        DWORD available = 0;
        QVERIFY(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr));
        if (available == 0) {
            const DWORD waited = WaitForSingleObject(info.hProcess, 10);
            // While the program runs, the wait must time out. With programEnded it may already
            // have finished, and either result is accepted.
            QCOMPARE(waited, DWORD(programEnded && waited == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT));
            continue;
        }
        char buffer[64];
        DWORD n = 0;
        // Asks for no more than is available, so the read returns that exact count at once.
        QVERIFY(ReadFile(readEnd, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr));
        QCOMPARE(n, std::min<DWORD>(available, sizeof buffer));
        got.append(buffer, int(n));
    }
    const pid_t child = pid_t(got.trimmed().toLongLong());
    QVERIFY(child > 0);
    DWORD code = 0;
    // An ended program cannot be terminated again; the call fails with ERROR_ACCESS_DENIED, yet
    // what it started is still ended.
    if (programEnded) {
        QCOMPARE(WaitForSingleObject(info.hProcess, 10000), DWORD(WAIT_OBJECT_0));
        // Ended: it cannot be ended again, but what it started is.
        QVERIFY(!TerminateProcess(info.hProcess, 7));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    } else {
        QVERIFY(TerminateProcess(info.hProcess, 7));
        QCOMPARE(WaitForSingleObject(info.hProcess, 10000), DWORD(WAIT_OBJECT_0));
    }
    QVERIFY(GetExitCodeProcess(info.hProcess, &code));
    // 5 is the script's own exit; 7 is the code passed to TerminateProcess.
    QCOMPARE(code, DWORD(programEnded ? 5 : 7));
    // The child ended too (it held a write end): every write end is closed.
    DWORD available = 1;
    // Peeks until the pipe breaks, for at most 500 rounds of 10 ms. A break means the background
    // sleep, the last writer, is gone as well.
    for (int i = 0; i < 500 && PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr); ++i)
        QThread::msleep(10);
    QCOMPARE(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
    // An ended process cannot be ended again.
    QVERIFY(!TerminateProcess(info.hProcess, 1));
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    QVERIFY(CloseHandle(readEnd));
    QVERIFY(CloseHandle(info.hProcess));
    QVERIFY(CloseHandle(info.hThread));
    QCOMPARE(minwin::OpenHandleCount(), before);
    // The last handle took the program's zombie with it.
    QCOMPARE(::kill(pid_t(info.dwProcessId), 0), -1);
    QCOMPARE(errno, ESRCH);
}

void TestMinwin::threads()
{
    // The thread runs on after its handle is closed; the handle only counts.
    const int before = minwin::OpenHandleCount();
    std::atomic<bool> go{false};
    std::atomic<int> ran{0};
    struct Start {
        std::atomic<bool> *go;
        std::atomic<int> *ran;
    } start{&go, &ran};
    // A lambda without captures converts to the plain function pointer CreateThread takes.
    LPTHREAD_START_ROUTINE routine = [](LPVOID p) -> DWORD {
        auto *s = static_cast<Start *>(p);
        // Spins until go is set, so the thread is certainly still running when its handle is
        // closed.
        while (!*s->go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++*s->ran;
        return 0;
    };
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, routine, &start, 0, &id);
    QVERIFY(thread);
    QVERIFY(id != 0);
    QCOMPARE(minwin::OpenHandleCount(), before + 1);
    QVERIFY(CloseHandle(thread));
    QCOMPARE(minwin::OpenHandleCount(), before);
    go = true;
    // Waits up to 30000 ms for the thread to pass the go flag and count once.
    QTRY_COMPARE_WITH_TIMEOUT(ran.load(), 1, 30000);
    // A null start routine is refused with ERROR_INVALID_PARAMETER, and no handle is counted.
    QVERIFY(!CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    QCOMPARE(minwin::OpenHandleCount(), before);
}

void TestMinwin::fileAttributes()
{
    const QString path = m_dir.filePath("sized.bin");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(QByteArray(5000, 'x')), qint64(5000));
    f.close();
    // Built in UTC with 500 ms, so both the epoch conversion and the sub-second part are checked.
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9, 500), Qt::UTC);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
    f.close();

    WIN32_FILE_ATTRIBUTE_DATA data{};
    QVERIFY(GetFileAttributesExW(u16(path).c_str(), GetFileExInfoStandard, &data));
    // A plain file reports FILE_ATTRIBUTE_NORMAL; a directory reports FILE_ATTRIBUTE_DIRECTORY
    // below.
    QCOMPARE(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_NORMAL));
    QCOMPARE(data.nFileSizeHigh, DWORD(0));
    QCOMPARE(data.nFileSizeLow, DWORD(5000));
    // FILETIME splits one 64-bit count of 100 ns ticks into high and low halves.
    const quint64 ticks = (quint64(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    // 11644473600 is the number of seconds between the FILETIME epoch and the Unix epoch. The 500
    // ms become 5,000,000 ticks.
    QCOMPARE(ticks, (quint64(when.toSecsSinceEpoch()) + 11644473600ull) * 10000000ull + 5000000ull);

    QVERIFY(GetFileAttributesExW(u16(m_dir.path()).c_str(), GetFileExInfoStandard, &data));
    QCOMPARE(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
    QVERIFY(!GetFileAttributesExW(u16(m_dir.filePath("missing")).c_str(), GetFileExInfoStandard, &data));
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

void TestMinwin::writesTakeOnlyPlainFiles_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("kind"); // what stands under the name written
    QTest::addColumn<bool>("done");
    // Six calls times three kinds make eighteen rows. Every call except WritePrivateProfileStringW
    // is expected to succeed on every kind, by writing a new plain file in the entry's place.
    for (const char *call : {"CreateFileW CREATE_ALWAYS", "CreateFileW OPEN_ALWAYS", "CopyFileW", "_fsopen a",
                             "_fsopen w", "WritePrivateProfileStringW"}) {
        for (const char *kind : {"symlink", "hardlink", "fifo"}) {
            // A settings file is changed only where it can be read whole: a
            // link or a fifo there is refused; a second link is replaced.
            const bool done = QLatin1String(call) != "WritePrivateProfileStringW" || QLatin1String(kind) == "hardlink";
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(call, kind))) << call << kind << done;
        }
    }
}

// What the plug-in writes (its job file, log, settings, the scene copy) goes
// into a plain file of its own: a link or a fifo planted under the name is
// never written through nor waited on.
void TestMinwin::writesTakeOnlyPlainFiles()
{
    QFETCH(QString, call);
    QFETCH(QString, kind);
    QFETCH(bool, done);
    // A fresh directory per row, so entries planted by one row cannot affect another.
    QTemporaryDir dir;
    const QString outside = dir.filePath("outside.txt");
    const QByteArray outsideBytes = "[general]\r\nip=1.2.3.4\r\n";
    QFile f(outside);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(outsideBytes);
    f.close();
    const QString name = dir.filePath("written.txt");
    // plantEntry places an entry of the row's kind at name, given outside; the row stops if that
    // fails.
    QVERIFY(plantEntry(kind, outside, name));

    bool wrote = false;
    if (call.startsWith("CreateFileW")) {
        HANDLE h = CreateFileW(u16(name).c_str(), GENERIC_WRITE, 0, nullptr,
                               call.endsWith("CREATE_ALWAYS") ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        DWORD written = 0;
        // Success needs the open, a full 3-byte write and the count to all agree.
        wrote = h != INVALID_HANDLE_VALUE && WriteFile(h, "new", 3, &written, nullptr) && written == 3;
        if (h != INVALID_HANDLE_VALUE)
            QVERIFY(CloseHandle(h));
    } else if (call == "CopyFileW") {
        const QString source = dir.filePath("source.txt");
        QFile s(source);
        QVERIFY(s.open(QIODevice::WriteOnly));
        s.write("new");
        s.close();
        wrote = CopyFileW(u16(source).c_str(), u16(name).c_str(), FALSE);
    } else if (call.startsWith("_fsopen")) {
        // _SH_DENYNO asks for no sharing restriction, so only the entry at name decides the
        // outcome.
        FILE *file = _fsopen(QFile::encodeName(name).constData(), call.endsWith('a') ? "a" : "w", _SH_DENYNO);
        wrote = file && std::fwrite("new", 1, 3, file) == 3;
        if (file)
            QCOMPARE(std::fclose(file), 0);
    } else {
        wrote = WritePrivateProfileStringW(u"general", u"port", u"80", u16(name).c_str());
    }
    QCOMPARE(wrote, done);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // In every row the file behind the link keeps its bytes.
    QCOMPARE(f.readAll(), outsideBytes);
    f.close();
    struct stat st;
    // lstat does not follow links, so it reports what now stands at name itself.
    QCOMPARE(::lstat(QFile::encodeName(name).constData(), &st), 0);
    if (!done) {
        // A refused write leaves the planted entry in place.
        QVERIFY(!S_ISREG(st.st_mode));
        return;
    }
    QVERIFY(S_ISREG(st.st_mode));
    // A link count of 1 shows the result is a new file, no longer sharing storage with outside.
    QCOMPARE(int(st.st_nlink), 1);
    QFile result(name);
    QVERIFY(result.open(QIODevice::ReadOnly));
    // The settings write in the hard-link row reads the old content and adds the key under
    // [general] in a new plain file. The other calls leave only their own "new".
    QCOMPARE(result.readAll(), call.startsWith("WritePrivate") ? outsideBytes + "port=80\r\n" : QByteArray("new"));
}

QTEST_GUILESS_MAIN(TestMinwin)
#include "tst_minwin.moc"
