// Settings file, custom.bin, shared-memory blocks and the client record.

#include "panel_state.h"
#include "settings.h"

#include "minwin.h"
#include "minwin_host.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Copies the QString's UTF-16 code units one for one into a std::u16string. Both hold 16-bit
// units, so nothing is transcoded.
std::u16string u16(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

// The reverse of u16, so strings the plugin returns can be checked with QCOMPARE against QString
// values.
QString qs(const std::u16string &s)
{
    return QString(reinterpret_cast<const QChar *>(s.data()), int(s.size()));
}

// Gives the raw code units as bytes, two per character, in the machine's byte order and with no
// BOM. On a little-endian machine "x=1" becomes six bytes.
QByteArray utf16le(const QString &s)
{
    return QByteArray(reinterpret_cast<const char *>(s.utf16()), s.size() * 2);
}

} // namespace

class TestKepSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void clientConfig();
    void customBin_data();
    void customBin();
    void port_data();
    void port();
    void sharedMemory_data();
    void sharedMemory();
    void iniKeys();

private:
    void writeIni(const QByteArray &content);
    void writeBlock(const QString &name, const QByteArray &bytes);
    // The plugin finds this folder under the common application data folder, which initTestCase
    // points at the temporary directory.
    QString dataFolder() const { return m_dir.path() + "/KEP Rendering"; }

    QTemporaryDir m_dir;
    // A per-process prefix for shared-memory names, so two runs of this test at the same time do
    // not share blocks.
    std::string m_prefix;
    // Names of blocks that writeBlock created in the current test; cleanup unlinks them and
    // empties the list.
    QStringList m_blocks;
};

// Redirects the special folder and the shared-memory prefix before any plugin call reads them. It
// then writes the baseline ini that clientConfig, iniKeys and the end of port rely on.
void TestKepSettings::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkpath("KEP Rendering/script"));
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_dir.path().toStdString());
    m_prefix = "tst_kep_settings_" + std::to_string(getpid()) + "_";
    minwin::SetSharedMemoryPrefix(m_prefix);
    writeIni("[general]\r\nip=192.0.2.1\r\nport=8080\r\nlowerversion=1.3.7\r\n");
}

// Runs after each test, so the next one starts with no custom.bin and with none of this test's
// blocks. clientConfig depends on custom.bin being absent.
void TestKepSettings::cleanup()
{
    QFile::remove(dataFolder() + "/script/custom.bin");
    // Unlinks each block by the same mapped name writeBlock used, so a row that leaves a block out
    // cannot find one left by an earlier row.
    for (const QString &b : m_blocks)
        shm_unlink(minwin::SharedMemoryName(u16(b)).c_str());
    m_blocks.clear();
}

void TestKepSettings::writeIni(const QByteArray &content)
{
    QFile f(dataFolder() + "/script/qor_plugin.ini");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Creates the POSIX shared-memory object the plugin opens for this block name and sizes it exactly
// to the bytes. O_TRUNC drops whatever an earlier row left under the same name.
void TestKepSettings::writeBlock(const QString &name, const QByteArray &bytes)
{
    const std::string shm = minwin::SharedMemoryName(u16(name));
    const int fd = shm_open(shm.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(ftruncate(fd, bytes.size()), 0);
    QCOMPARE(write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    close(fd);
    // The name is recorded only after a complete write, so cleanup can unlink it.
    m_blocks << name;
}

// A default ClientConfig has port 80. Loading takes ip, port and version from the ini, and each
// path below is expected under the data folder.
void TestKepSettings::clientConfig()
{
    ClientConfig c;
    QCOMPARE(c.port, 80);
    QVERIFY(LoadClientConfig(GetPanelState(), c));
    const QString d = dataFolder();
    QCOMPARE(qs(c.ip), QString("192.0.2.1"));
    QCOMPARE(c.port, 8080);
    QCOMPARE(qs(c.lowerVersion), QString("1.3.7"));
    QCOMPARE(qs(c.jsonDir), d + "/json");
    QCOMPARE(qs(c.sevenZipPath), d + "/7-Zip/7z.exe");
    QCOMPARE(qs(c.compressDir), d + "/compress");
    QCOMPARE(qs(c.parserScript), d + "/script/MaxRenderGlobalsParser.mse");
    QCOMPARE(qs(c.adslScript), d + "/script/KepAntivirusAdsl_UTF8.ms");
    QCOMPARE(qs(c.alcScript), d + "/script/KepAntivirusAlc_UTF8.ms");
    QCOMPARE(qs(c.crpScript), d + "/script/KepAntivirusCrp_UTF8.ms");
    // Missing custom.bin and the success line, in the panel state's log.
    QFile log(d + "/log1.3.7/qor_data.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    // SkipEmptyParts drops the empty piece after the final newline, so the last element is the
    // last line written.
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(lines.size() >= 2);
    // Error number 2 comes from opening custom.bin, which is absent. It is logged just before the
    // success line.
    QVERIFY(lines[lines.size() - 2].endsWith("[INFO] CreateFile error no:2"));
    QVERIFY(lines.last().endsWith("[INFO] Get client infomation successfully."));
}

// Each row gives the file's bytes, whether a value was taken, and the address after the call,
// which starts as "old". The value is the text after the first '=', up to a NUL or the end, line
// break included.
void TestKepSettings::customBin_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("ip");
    QTest::newRow("line break kept") << utf16le("ip=10.0.0.5\r\n") << true << "10.0.0.5\r\n";
    QTest::newRow("first = only") << utf16le("a=b=c") << true << "b=c";
    QTest::newRow("up to NUL") << utf16le(QString("x=1") + QChar(0) + "tail") << true << "1";
    // "x=12" is eight bytes. The extra 0x41 makes nine, and that lone last byte is not a whole
    // code unit, so the value stays "12".
    QTest::newRow("odd byte ignored") << utf16le("x=12") + QByteArray("\x41", 1) << true << "12";
    QTest::newRow("no =") << utf16le("10.0.0.5") << false << "old";
    QTest::newRow("empty") << QByteArray() << false << "old";
    QTest::newRow("bom then value") << QByteArray("\xFF\xFE", 2) + utf16le(QString::fromUtf8("ip=主机")) << true
                                    << QString::fromUtf8("主机");
}

// The file is closed before the read so the bytes are on disk. Starting the address as "old" shows
// whether the call changed it at all.
void TestKepSettings::customBin()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, taken);
    QFETCH(QString, ip);
    QFile f(dataFolder() + "/script/custom.bin");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    std::u16string address = u"old";
    QCOMPARE(ReadCustomBin(GetPanelState(), address), taken);
    QCOMPARE(qs(address), ip);
}

// The port is read like atoi: leading digits with an optional sign. It is zero when there are no
// digits or no port key.
void TestKepSettings::port_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("port");
    QTest::newRow("digits then letter") << QByteArray("port=8080x") << 8080;
    QTest::newRow("letters") << QByteArray("port=abc") << 0;
    QTest::newRow("sign") << QByteArray("port=-12") << -12;
    QTest::newRow("missing") << QByteArray("other=1") << 0;
}

// This ini has no ip line. The baseline is written back after the check, so later tests find ip
// and port again.
void TestKepSettings::port()
{
    QFETCH(QByteArray, line);
    QFETCH(int, port);
    writeIni("[general]\r\n" + line + "\r\nlowerversion=1.3.7\r\n");
    ClientConfig c;
    LoadClientConfig(GetPanelState(), c);
    QCOMPARE(c.port, port);
    writeIni("[general]\r\nip=192.0.2.1\r\nport=8080\r\nlowerversion=1.3.7\r\n");
}

// A null QByteArray means that block is not created at all; isNull tells this apart from data.
// complete is true only when both blocks exist.
void TestKepSettings::sharedMemory_data()
{
    QTest::addColumn<QByteArray>("user");     // null: block missing
    QTest::addColumn<QByteArray>("savePath"); // null: block missing
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("complete");
    // Blocks of a page or more with no NUL show where reading stops: the account is cut to 4095
    // characters for one page and for three.
    const long page = sysconf(_SC_PAGESIZE);
    QTest::newRow("none") << QByteArray() << QByteArray() << "" << "" << false;
    // The explicit length keeps the NUL; the plain literal constructor would stop before it.
    QTest::newRow("account only") << QByteArray("alice\0", 6) << QByteArray() << "alice" << "" << false;
    QTest::newRow("both, utf-8") << QByteArray("alice\0", 6) << QByteArray("D:/渲染/out") + QByteArray(1, 0)
                                 << "alice" << QString::fromUtf8("D:/渲染/out") << true;
    QTest::newRow("only the first text") << QByteArray("first\0second\0", 13) << QByteArray("p\0", 2)
                                         << "first" << "p" << true;
    QTest::newRow("one page without terminator") << QByteArray(int(page), 'a') << QByteArray("p\0", 2)
                                                 << QString(4095, 'a') << "p" << true;
    QTest::newRow("larger block without terminator") << QByteArray(3 * int(page), 'b') << QByteArray("p\0", 2)
                                                     << QString(4095, 'b') << "p" << true;
    // A three-byte block with no NUL still gives its whole text.
    QTest::newRow("short block without terminator") << QByteArray("bob") << QByteArray("p") << "bob" << "p" << true;
}

// After the read, the handle count must equal the count before it, so each handle the read opens
// is closed, also when a block is missing.
void TestKepSettings::sharedMemory()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, savePath);
    QFETCH(QString, account);
    QFETCH(QString, path);
    QFETCH(bool, complete);
    if (!user.isNull())
        writeBlock("KEPLORA_USERNAME_DATA", user);
    if (!savePath.isNull())
        writeBlock("KEPLORA_PLUGIN_SAVE_PATH", savePath);
    const int handles = minwin::OpenHandleCount();
    ClientUserInfo info;
    ReadClientSharedMemory(info);
    QCOMPARE(qs(info.account), account);
    QCOMPARE(qs(info.savePath), path);
    // The save path comes back both as UTF-16 and as UTF-8, and both must equal the row's text.
    QCOMPARE(QString::fromStdString(info.savePathUtf8), path);
    QCOMPARE(info.complete, complete);
    QCOMPARE(minwin::OpenHandleCount(), handles);
}

// Control IDs map to ini key names; 1036 maps to none and gives an empty string.
void TestKepSettings::iniKeys()
{
    QCOMPARE(qs(IniKeyForControl(1001)), QString("REMBER_SETTING"));
    QCOMPARE(qs(IniKeyForControl(1047)), QString("EDIT_DURATION2"));
    QCOMPARE(qs(IniKeyForControl(1033)), QString("DCSBLOCK"));
    QCOMPARE(qs(IniKeyForControl(1036)), QString());
    // The panel's keys go into "general" beside the client's.
    QVERIFY(WritePluginIniValue(IniKeyForControl(1030), u"1"));
    // Reading NOBLOCK back shows that control 1030's key is NOBLOCK. Reading ip shows the write
    // kept the client's keys.
    QCOMPARE(qs(ReadPluginIniValue(u"NOBLOCK")), QString("1"));
    QCOMPARE(qs(ReadPluginIniValue(u"ip")), QString("192.0.2.1"));
}

QTEST_GUILESS_MAIN(TestKepSettings)
#include "tst_kep_settings.moc"
