// configstamp run as a program: a copy beside its own Language folder, a
// current folder holding Config/nimbrel.ini.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// The fifteen top-level members the tool writes even when the file lacks them; stamps() expects
// exactly these plus whatever names the given file held. The list is in sorted order, like
// QJsonObject::keys().
const QStringList kKeys{"Auth", "BROV", "HelpUrl", "Language", "ListSubCenter", "Platform",
                        "PreviewFileMaxSize", "Register", "ResetPassword", "SID", "Settings",
                        "UpdateUrl", "UserProtocol", "UserType", "Version"};

// Hashes the whole file so "before" and "after" can be compared byte for byte.
QByteArray sha256(const QString& path)
{
    QFile file(path);
    // An unopenable or absent file hashes to an empty array, so a path that is missing both times
    // compares equal. This applies to outside.json in every row except "link".
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

} // namespace

// Runs the built tool as a child process in a throwaway tree and checks its exit code, its output
// streams and the file it leaves behind.
class ConfigStampTest : public QObject
{
    Q_OBJECT

private slots:
    void stamps_data();
    void stamps();
    void writesSortedIndentedDocument();
    void keepsItsByteOrderMark();
    void keepsWhatItDoesNotOwn_data();
    void keepsWhatItDoesNotOwn();
    void configLinkIsNotFollowed_data();
    void configLinkIsNotFollowed();
    void leavesUnusableFileAlone_data();
    void leavesUnusableFileAlone();
    void withoutConfigFolderCreatesNothing();
    void keepsPermissionBits();
    void optionsDoNothing_data();
    void optionsDoNothing();
    void operandsAfterDoubleDash();

private:
    // Exit code -1 stands for a run that did not finish in time or did not exit normally, so any
    // comparison with 0, 1 or 2 fails.
    struct Result
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    // A fresh layout: bin/configstamp (with bin/Language holding languages
    // unless null) and work/Config/nimbrel.ini holding content unless null.
    void prepare(const QStringList& languages, const QByteArray& content, bool withLanguageFolder = true);
    Result run(const QStringList& args);
    QString configFile() const { return m_dir->filePath(QStringLiteral("work/Config/nimbrel.ini")); }
    // The file as read by Qt's JSON reader; an unreadable file or a non-object yields an empty
    // object.
    QJsonObject written();

    // Replaced on each prepare(), which removes the previous tree with the old QTemporaryDir.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void ConfigStampTest::prepare(const QStringList& languages, const QByteArray& content, bool withLanguageFolder)
{
    // Resetting destroys the tree of the previous run, so rows never see each other's files.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QDir root(m_dir->path());
    QVERIFY(root.mkpath(QStringLiteral("bin")));
    QVERIFY(root.mkpath(QStringLiteral("work/Config")));
    // The tool is copied rather than run in place, so the Language folder it looks at is the one
    // built here beside it.
    QVERIFY(QFile::copy(QStringLiteral(QOR_BINARY_DIR "/bin/configstamp"), root.filePath(QStringLiteral("bin/configstamp"))));
    if (withLanguageFolder) {
        QVERIFY(root.mkpath(QStringLiteral("bin/Language")));
        for (const QString& language : languages) {
            // Created empty: the rows depend only on which names exist in bin/Language.
            QFile file(root.filePath(QStringLiteral("bin/Language/") + language));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    // Null means no file at all, while a non-null empty array writes a zero-length file, which is
    // what the "empty file" row needs.
    if (!content.isNull()) {
        QFile file(configFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }
}

ConfigStampTest::Result ConfigStampTest::run(const QStringList& args)
{
    QProcess tool;
    // The tool looks below its current folder, so running in work makes work/Config the folder it
    // reads and writes.
    tool.setWorkingDirectory(m_dir->filePath(QStringLiteral("work")));
    tool.start(m_dir->filePath(QStringLiteral("bin/configstamp")), args);
    Result result;
    // After 30 seconds the result keeps exit code -1, which also catches a tool blocked on a fifo.
    if (!tool.waitForFinished(30000))
        return result;
    result.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    result.out = tool.readAllStandardOutput();
    result.err = tool.readAllStandardError();
    return result;
}

QJsonObject ConfigStampTest::written()
{
    QFile file(configFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Invalid text gives a null document whose object() is empty.
    return QJsonDocument::fromJson(file.readAll()).object();
}

void ConfigStampTest::stamps_data()
{
    QTest::addColumn<QStringList>("languages");
    QTest::addColumn<bool>("languageFolder");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected");

    const QStringList zh{"app_zh_cn.qm", "zh_tw_extra.qm"};
    // A file with a member the tool does not know ("Unknown") and a BROV holding only three of its
    // seven members, so the run must fill in the other four.
    const QByteArray full = R"({"Version":"3.0.0","Language":"zh_cn","Auth":"a","Unknown":1,
        "BROV":{"MSS":1400,"UploadLimitCount":3,"AsperaPassword":"pw"},"HelpUrl":{"zh":"h"}})";

    // Without arguments the file's version and its known language stay. Missing BROV members get
    // TransferConfig's defaults (DownloadLimitCount 5, BeVerify 0, empty strings), and Settings,
    // PreviewFileMaxSize and ResetPassword are added. Only members named in the expected object
    // are compared.
    QTest::newRow("no argument") << zh << true << full << QStringList()
        << QByteArray(R"({"Version":"3.0.0","Language":"zh_cn","Auth":"a","HelpUrl":{"zh":"h"},
            "BROV":{"MSS":1400,"UploadLimitCount":3,"DownloadLimitCount":5,"BeVerify":0,
                    "AsperaUsername":"","AsperaPassword":"pw","AsperaTcpPort":""},
            "Settings":{"Show":1,"SubPage":{}},"PreviewFileMaxSize":10,"ResetPassword":{}})");
    // zh_cn is kept because bin/Language holds app_zh_cn.qm.
    QTest::newRow("version only keeps a known language") << zh << true << full << QStringList{"3.1.0"}
        << QByteArray(R"({"Version":"3.1.0","Language":"zh_cn"})");
    QTest::newRow("version and language") << zh << true << full << QStringList{"3.1.0", "en_us"}
        << QByteArray(R"({"Version":"3.1.0","Language":"en_us"})");
    // A language given on the command line is written as given, even with no file for it in
    // bin/Language.
    QTest::newRow("unknown language argument as given") << zh << true << full << QStringList{"3.1.0", "de_de"}
        << QByteArray(R"({"Language":"de_de"})");
    // The code in the file is matched case by case: ZH_CN does not count as zh_cn and falls back
    // to en_us.
    QTest::newRow("upper-case language in the file") << zh << true << QByteArray(R"({"Language":"ZH_CN"})")
        << QStringList() << QByteArray(R"({"Language":"en_us"})");
    // With only app_zh_cn.qm present, zh_tw is unknown and becomes en_us.
    QTest::newRow("language without its file") << QStringList{"app_zh_cn.qm"} << true
        << QByteArray(R"({"Language":"zh_tw"})") << QStringList() << QByteArray(R"({"Language":"en_us"})");
    // Without bin/Language no language is known, so even zh_cn becomes en_us.
    QTest::newRow("no language folder") << QStringList() << false << QByteArray(R"({"Language":"zh_cn"})")
        << QStringList() << QByteArray(R"({"Language":"en_us"})");
    // Values of another type than its own are the main program's business:
    // they stay, and only what is missing is added.
    QTest::newRow("wrong types") << zh << true
        << QByteArray(R"({"BROV":{"MSS":"1400","BeVerify":1.5},"PreviewFileMaxSize":"20",
                          "ResetPassword":"x","Register":{"a":1,"b":"c"},"Settings":{"Show":"2","SubPage":{"p":"1","q":4}}})")
        << QStringList()
        << QByteArray(R"({"BROV":{"MSS":"1400","BeVerify":1.5,"UploadLimitCount":5,"DownloadLimitCount":5,
                              "AsperaUsername":"","AsperaPassword":"","AsperaTcpPort":""},
                          "PreviewFileMaxSize":"20","ResetPassword":"x","Register":{"a":1,"b":"c"},
                          "Settings":{"Show":"2","SubPage":{"p":"1","q":4}}})");
    // BROV as a string and Version as the number 3 stay untouched. Settings is an object, so it
    // gains the missing SubPage while its own Theme is kept.
    QTest::newRow("settings without its sub-pages") << zh << true
        << QByteArray(R"({"Settings":{"Show":0,"Theme":"dark"},"BROV":"none","Version":3})") << QStringList()
        << QByteArray(R"({"Settings":{"Show":0,"Theme":"dark","SubPage":{}},"BROV":"none","Version":3})");
    // An empty array here becomes a null one in stamps(), so there is no file and every member
    // comes from the defaults, with the given version.
    QTest::newRow("missing file gets the defaults") << zh << true << QByteArray() << QStringList{"3.1.0"}
        << QByteArray(R"({"Version":"3.1.0","Language":"en_us","Auth":"","Settings":{"Show":1,"SubPage":{}},
                          "PreviewFileMaxSize":10})");
    // "{}" is not empty, so a file is written. It yields an empty version, since the object has
    // none, and en_us.
    QTest::newRow("empty object gets the defaults") << zh << true << QByteArray("{}") << QStringList()
        << QByteArray(R"({"Version":"","Language":"en_us"})");
}

void ConfigStampTest::stamps()
{
    QFETCH(QStringList, languages);
    QFETCH(bool, languageFolder);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, expected);

    // An empty content means: no file at all.
    prepare(languages, content.isEmpty() ? QByteArray() : content, languageFolder);
    const Result result = run(args);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, QByteArray());
    const QJsonObject file = written();
    // Its own fifteen keys, and every other one the file held.
    QStringList keys = kKeys + QJsonDocument::fromJson(content).object().keys();
    // Sorting comes first, because removeDuplicates() keeps the first of each run and file.keys()
    // is sorted.
    keys.sort();
    keys.removeDuplicates();
    QCOMPARE(file.keys(), keys);
    const QJsonObject want = QJsonDocument::fromJson(expected).object();
    // Guards against an expected literal that fails to parse, which would leave the loop below
    // checking nothing.
    QVERIFY(!want.isEmpty());
    // Each expected member must equal the written one as a QJsonValue; on failure the whole
    // written file is printed in compact form.
    for (auto it = want.begin(); it != want.end(); ++it)
        QVERIFY2(file.value(it.key()) == it.value(),
                 qPrintable(it.key() + QStringLiteral(": ")
                            + QString::fromUtf8(QJsonDocument(file).toJson(QJsonDocument::Compact))));
}

// The document is read back by python's json: its fifteen keys and the
// file's others, in order, four spaces a level.
void ConfigStampTest::keepsItsByteOrderMark()
{
    // A mark before the text (as Windows editors write it) is read past and
    // written back: the file is what it was but for the stamped members.
    prepare({"zh_cn"}, "\xEF\xBB\xBF" R"({"Version":"1.0","Extra":1})");
    // The Language folder holds a file named zh_cn here, so the language argument is a known one.
    const Result result = run({"3.1.0", "zh_cn"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    QFile file(configFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The mark must be followed directly by "{" and a line break, so the written document starts
    // right after it. The first ten bytes are shown in hex when this fails.
    QVERIFY2(text.startsWith("\xEF\xBB\xBF{\n"), text.left(10).toHex().constData());
    // Parsing starts after the three mark bytes.
    QCOMPARE(QJsonDocument::fromJson(text.mid(3)).object().value("Version").toString(), QString("3.1.0"));
    QCOMPARE(QJsonDocument::fromJson(text.mid(3)).object().value("Extra").toInt(), 1);
}

void ConfigStampTest::writesSortedIndentedDocument()
{
    // A top-level AsperaPassword shares its name with the one inside BROV; the two must stay
    // separate values.
    prepare({"zh_cn"}, R"({"Version":"1.0","Zzz":"kept","AsperaPassword":"top"})");
    QCOMPARE(run({"3.1.0", "zh_cn"}).exitCode, 0);
    QProcess python;
    // With object_pairs_hook returning the raw pairs, Python keeps member order and any repeated
    // name. That makes 17 names: the fifteen of kKeys, plus Zzz, plus the top-level
    // AsperaPassword. The text checks pin four spaces before top-level members and eight inside
    // BROV, where AsperaPassword is the default empty string, not "top".
    python.start(QStringLiteral("/usr/bin/python3"),
                 {"-c",
                  "import json,sys\n"
                  "text=open(sys.argv[1],encoding='utf-8').read()\n"
                  "pairs=json.loads(text,object_pairs_hook=lambda p:p)\n"
                  "keys=[k for k,_ in pairs]\n"
                  "d=dict(pairs)\n"
                  "assert keys==sorted(keys) and len(keys)==17, keys\n"
                  "assert d['Version']=='3.1.0' and d['Language']=='zh_cn', d\n"
                  "assert d['Zzz']=='kept' and d['AsperaPassword']=='top', d\n"
                  "assert '\\n    \"Auth\": \"\",\\n' in text, text\n"
                  "assert '\\n        \"AsperaPassword\": \"\",\\n' in text, text\n"
                  "print('ok')\n",
                  configFile()});
    QVERIFY(python.waitForFinished(30000));
    // Any failed assertion prints nothing on standard output, so only a passing script gives "ok".
    QCOMPARE(python.readAllStandardOutput().trimmed(), QByteArray("ok"));
}

void ConfigStampTest::keepsWhatItDoesNotOwn_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("other members at the top, of every type") << QByteArray(R"({"Version":"1.0",
        "Extra":{"Nested":[1,2.5,{"k":null}],"Flag":true,"Off":false},"Big":12345678901234567890,
        "Past53":9007199254740993,"Lowest":-9223372036854775808,"Tenth":0.1,"Tiny":1e-300,"Huge":1.5e300,
        "Text":"a\u002fb \u00e9\u4e2d \"q\" \\ \t\u0000\u001f end","Empty":"","List":[],"Object":{}})")
        << QStringList{"3.1.0", "zh_cn"};
    // Unknown members inside BROV, Settings, SubPage and HelpUrl must survive alongside the
    // members the tool fills in.
    QTest::newRow("other members inside its own objects") << QByteArray(R"({"BROV":{"MSS":1400,"Proxy":"p:1",
        "Rates":[1,2],"Id":9007199254740993},"Settings":{"Show":1,"Window":{"x":-3},
        "SubPage":{"a":1,"b":"x","c":[1]}},"HelpUrl":{"zh":"h","n":2}})") << QStringList();
    // Members of the tool's own, given with other types, are kept as they are rather than replaced
    // by defaults, e.g. Settings as an array and SID as null.
    QTest::newRow("its own members with other types") << QByteArray(R"({"BROV":{"MSS":"1400",
        "UploadLimitCount":2.5,"AsperaTcpPort":33001,"BeVerify":true},"Auth":7,"HelpUrl":[1],
        "Register":{"a":{"b":1}},"PreviewFileMaxSize":1e3,"SID":null,"Settings":[]})") << QStringList{"3.1.0"};
    // Numbers keep the text they were written with: a reader that tells
    // reals from integers (jsoncpp) sees the same type, and no digit is lost.
    QTest::newRow("a real that is whole") << QByteArray(R"({"RealOne":1.0,"Trailing":2.50,"Upper":1E+2})")
        << QStringList{"3.1.0"};
    QTest::newRow("an exponent") << QByteArray(R"({"RealExp":1e2,"Small":5e-1,"Signed":1e+0})") << QStringList();
    // -0.0 and -0 are distinct texts and must each come back as written.
    QTest::newRow("negative zero") << QByteArray(R"({"NegZero":-0.0,"NegZeroInt":-0,"List":[-0.0,0.0]})")
        << QStringList();
    // U64 is 2^64-1 and Past64 is 2^64; with the 30-digit integer and the long decimal, none
    // survives a round trip through a double.
    QTest::newRow("beyond a double's digits") << QByteArray(R"({"Huge":123456789012345678901234567890,
        "Prec":0.1000000000000000055511151231257827,"U64":18446744073709551615,"Past64":18446744073709551616})")
        << QStringList{"3.1.0", "zh_cn"};
    QTest::newRow("after a byte-order mark") << QByteArray("\xEF\xBB\xBF" R"({"Huge":123456789012345678901234567890,
        "RealOne":1.0,"NegZero":-0.0})") << QStringList{"3.1.0"};
    // Reals written inside the tool's own objects, such as MSS 1400.0, must not come back as
    // integers.
    QTest::newRow("inside its own objects") << QByteArray(R"({"BROV":{"MSS":1400.0,"Extra":2.50,"DownloadLimitCount":3},
        "Settings":{"Show":1.0,"SubPage":{"a":1.0,"b":"x"}},"PreviewFileMaxSize":1e1})") << QStringList();
}

// Every member the tool does not stamp keeps its value, read back by
// python's json with every number as its text; the version and the
// language are the stamped ones.
void ConfigStampTest::keepsWhatItDoesNotOwn()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, args);
    prepare({"app_zh_cn.qm"}, content);
    const Result result = run(args);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    // The given bytes are written out again so the script can compare the input with the output.
    const QString given = m_dir->filePath(QStringLiteral("given.json"));
    QFile file(given);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();
    QProcess python;
    // parse_int and parse_float turn every number into ('n', its text), so 1.0 and 1 differ and no
    // digit is rounded. The utf-8-sig encoding reads past a mark. holds() recurses where both
    // sides are objects and compares everything else by type name and value, skipping only the
    // top-level Version and Language. Version must be the first argument, else the given one, else
    // empty.
    const QString script = QStringLiteral(
                  "import json,sys\n"
                  "def load(path):\n"
                  "    return json.load(open(path,encoding='utf-8-sig'),parse_int=lambda t:('n',t),\n"
                  "                     parse_float=lambda t:('n',t))\n"
                  "def kind(v):\n"
                  "    return type(v).__name__\n"
                  "def holds(out,given,path):\n"
                  "    for k,v in given.items():\n"
                  "        if path=='' and k in ('Version','Language'): continue\n"
                  "        assert k in out, path+'/'+k\n"
                  "        w=out[k]\n"
                  "        if isinstance(v,dict) and isinstance(w,dict): holds(w,v,path+'/'+k); continue\n"
                  "        assert kind(w)==kind(v) and w==v, (path+'/'+k, v, w)\n"
                  "given=load(sys.argv[1])\n"
                  "out=load(sys.argv[2])\n"
                  "holds(out,given,'')\n"
                  "args=sys.argv[3:]\n"
                  "assert out['Version']==(args[0] if args else given.get('Version','')), out['Version']\n"
                  "assert len(args)<2 or out['Language']==args[1], out['Language']\n"
                  "print('ok')\n");
    // The tool's arguments are appended after the two paths and arrive as sys.argv[3:].
    python.start(QStringLiteral("/usr/bin/python3"), QStringList{"-c", script, given, configFile()} + args);
    QVERIFY(python.waitForFinished(30000));
    // On failure the assertion message from standard error is shown.
    QVERIFY2(python.readAllStandardOutput().trimmed() == "ok", python.readAllStandardError().constData());
}

void ConfigStampTest::configLinkIsNotFollowed_data()
{
    QTest::addColumn<QByteArray>("content"); // of the file in the linked folder; null: none there
    QTest::newRow("a file there") << QByteArray(R"({"Version":"1.0","Language":"zh_cn"})");
    QTest::newRow("no file there") << QByteArray();
}

// "Config" a link to another folder: neither its file is read and rewritten
// nor one made there.
void ConfigStampTest::configLinkIsNotFollowed()
{
    QFETCH(QByteArray, content);
    // No file is written in work/Config, so with a null row the linked folder starts empty.
    prepare({"app_zh_cn.qm"}, QByteArray());
    const QString config = m_dir->filePath(QStringLiteral("work/Config"));
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    // The real folder is moved aside and replaced by a link of the same name that points to it.
    QVERIFY(QDir().rename(config, elsewhere));
    QVERIFY(QFile::link(elsewhere, config));
    if (!content.isNull()) {
        QFile file(elsewhere + QStringLiteral("/nimbrel.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    const Result result = run({"3.1.0", "zh_cn"});
    QCOMPARE(result.exitCode, 1); // nothing was stamped
    QCOMPARE(result.out, QByteArray());
    // Exactly one line of error text.
    QCOMPARE(result.err.count('\n'), 1);
    QVERIFY2(result.err.contains("nimbrel.ini"), result.err.constData());
    // The link is still a link, not replaced by a real folder.
    QVERIFY(QFileInfo(config).isSymLink());
    // Hidden entries are listed too, so a temporary file left in the linked folder would also fail
    // the comparison.
    const QStringList there = QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QCOMPARE(there, content.isNull() ? QStringList() : QStringList{QStringLiteral("nimbrel.ini")});
    if (!content.isNull()) {
        QFile file(elsewhere + QStringLiteral("/nimbrel.ini"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
    }
}

void ConfigStampTest::leavesUnusableFileAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("why"); // in the error line, when given
    // The text is cut before its closing brace; the password it holds must never reach the error
    // line.
    QTest::newRow("not JSON") << "file" << QByteArray(R"({"Version":"1.0", "AsperaPassword":"s3cret")")
                              << QByteArray("not a JSON object");
    // An empty why puts no demand on the error text; only its presence and its one line are
    // checked.
    QTest::newRow("an array") << "file" << QByteArray(R"([{"AsperaPassword":"s3cret"}])") << QByteArray();
    // A zero-length file is unusable, unlike a missing one, which gets the defaults.
    QTest::newRow("empty file") << "file" << QByteArray("") << QByteArray();
    QTest::newRow("a folder in its place") << "folder" << QByteArray() << QByteArray();
    // Opened without waiting for a writer, and left as it is.
    QTest::newRow("a fifo in its place") << "fifo" << QByteArray() << QByteArray();
    QTest::newRow("a link in its place") << "link" << QByteArray(R"({"Version":"1.0"})") << QByteArray();
    // A rewrite would keep one of the two values: neither is dropped.
    QTest::newRow("a name repeated") << "file" << QByteArray(R"({"Version":"1.0","Dup":1,"Dup":2})")
                                     << QByteArray("a member name is repeated (Line 1, Column 26 Duplicate key: 'Dup')");
    // The repeat is on the second line, and the name is one the tool stamps, so either value would
    // be lost by a rewrite.
    QTest::newRow("one of its own names repeated") << "file"
        << QByteArray("{\"Version\":\"1.0\",\n\"Version\":\"2.0\",\"AsperaPassword\":\"s3cret\"}")
        << QByteArray("Duplicate key: 'Version'");
    QTest::newRow("a name repeated inside its own object") << "file"
        << QByteArray(R"({"BROV":{"MSS":1400,"Proxy":"a","Proxy":"b"}})") << QByteArray("Duplicate key: 'Proxy'");
    // jsoncpp reads an escaped lone surrogate into bytes no UTF-8 reader
    // takes; the strict reader refuses it.
    QTest::newRow("a lone surrogate") << "file" << QByteArray(R"({"Version":"1.0","X_s":"a\udc00b"})")
                                      << QByteArray("an escaped low surrogate without its high half");
    // 1001 brackets inside the object; this is refused with the same message as text that does not
    // parse.
    QTest::newRow("nested past the reader's limit") << "file"
        << QByteArray("{\"Deep\":") + QByteArray(1001, '[') + QByteArray(1001, ']') + "}"
        << QByteArray("not a JSON object");
    QTest::newRow("a name repeated deeper") << "file"
        << QByteArray(R"({"Settings":{"SubPage":{"a":1,"a":1}}})") << QByteArray("a member name is repeated");
    // What jsoncpp alone would read apart from JSON, and a rewrite would
    // change: comments dropped, a raw CR gone, all after a NUL lost, two
    // escapes made one character.
    QTest::newRow("a line comment") << "file"
        << QByteArray("{\"Version\":\"1.0\", // the line's own\n\"AsperaPassword\":\"s3cret\"}") << QByteArray("line 1");
    QTest::newRow("a block comment") << "file"
        << QByteArray("{\"Version\":\"1.0\",/* kept for 2.x */\"AsperaPassword\":\"s3cret\"}") << QByteArray("line 1");
    QTest::newRow("a raw CR in a string") << "file" << QByteArray("{\"Version\":\"1.0\",\"Note\":\"a\rb\"}")
                                          << QByteArray("a raw control character in a string");
    QTest::newRow("text after a NUL") << "file"
        << QByteArray(R"({"Version":"1.0"})") + '\0' + QByteArray(R"({"AsperaPassword":"s3cret"})")
        << QByteArray("follows the text");
    // One rule for numbers no double holds, either way, as every reader of
    // the strict reader refuses them.
    QTest::newRow("a number past a double") << "file"
        << QByteArray(R"({"Version":"1.0","n":1.7976931348623157e309})")
        << QByteArray("holds a number no double holds (line 1, column 22: a number too large for a double)");
    // 1e-400 is below the smallest positive double and would be read as 0.
    QTest::newRow("a number a double holds only as 0") << "file"
        << QByteArray(R"({"Version":"1.0","n":1e-400,"AsperaPassword":"s3cret"})")
        << QByteArray("holds a number no double holds (line 1, column 22: a number too small for a double");
    // One name to Qt, two to jsoncpp.
    QTest::newRow("a name behind a byte-order mark") << "file"
        << QByteArray("{\"Version\":\"1.0\",\"\xEF\xBB\xBFVersion\":\"2.0\"}")
        << QByteArray("a member name that begins with a byte-order mark");
    QTest::newRow("a high surrogate before a letter") << "file"
        << QByteArray(R"({"Version":"1.0","X_s":"\ud800\u0041"})") << QByteArray("an escaped high surrogate without its low half");
}

void ConfigStampTest::leavesUnusableFileAlone()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, why);
    // Only the "file" rows start with a file; for the others the object is put in place below.
    prepare({"zh_cn"}, kind == "file" ? content : QByteArray());
    const QString outside = m_dir->filePath(QStringLiteral("outside.json"));
    if (kind == "folder") {
        // mkpath on the file's own path leaves a folder named nimbrel.ini.
        QVERIFY(QDir().mkpath(configFile()));
    } else if (kind == "fifo") {
        // A read that waited for a writer would hang until run() times out and fail the exit-code
        // check.
        QCOMPARE(::mkfifo(QFile::encodeName(configFile()).constData(), 0600), 0);
    } else if (kind == "link") {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        file.close();
        // The link points outside Config, and outside.json must keep its bytes.
        QVERIFY(QFile::link(outside, configFile()));
    }
    // A fifo is never read here: nothing would ever write to it.
    const QByteArray before = kind == "fifo" ? QByteArray() : sha256(configFile());
    const QByteArray outsideBefore = sha256(outside);
    const Result result = run({"3.1.0", "zh_cn"});
    QCOMPARE(result.exitCode, 1); // nothing was stamped
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err.count('\n'), 1);
    QVERIFY(result.err.contains("nimbrel.ini"));
    QVERIFY2(result.err.contains(why), result.err.constData());
    // The secret from the file must appear in no error text.
    QVERIFY(!result.err.contains("s3cret"));
    struct stat st{};
    // lstat examines the entry itself, so a link is seen as a link and not as its target.
    QCOMPARE(::lstat(QFile::encodeName(configFile()).constData(), &st), 0);
    if (kind == "fifo")
        QVERIFY(S_ISFIFO(st.st_mode));
    else if (kind == "link")
        QVERIFY(S_ISLNK(st.st_mode));
    else
        QCOMPARE(sha256(configFile()), before);
    QCOMPARE(sha256(outside), outsideBefore);
    // Only the one entry remains in Config. System is listed so that a fifo counts and a leftover
    // file of any kind fails.
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("work/Config"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).size(), 1);
}

void ConfigStampTest::withoutConfigFolderCreatesNothing()
{
    prepare({"zh_cn"}, QByteArray());
    // Without Config the tool has nowhere to write, and it must not create the folder.
    QVERIFY(QDir(m_dir->filePath(QStringLiteral("work/Config"))).removeRecursively());
    const Result result = run({"3.1.0"});
    QCOMPARE(result.exitCode, 1); // nothing was stamped
    QCOMPARE(result.out, QByteArray());
    // The work folder stays empty, so no Config folder or file was made.
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("work"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void ConfigStampTest::keepsPermissionBits()
{
    prepare({"zh_cn"}, R"({"BROV":{"AsperaUsername":"farm","AsperaPassword":"s3cret"}})");
    // The file starts readable and writable by its owner only.
    QVERIFY(QFile::setPermissions(configFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const Result result = run({"3.1.0"});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!result.out.contains("s3cret") && !result.err.contains("s3cret"));
    // Whatever the tool writes, the mode covered by the mask must still be owner read and write
    // only.
    QCOMPARE(QFile::permissions(configFile()) & QFileDevice::Permissions(0x7077),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The password survives the rewrite unchanged.
    QCOMPARE(written().value(QStringLiteral("BROV")).toObject().value(QStringLiteral("AsperaPassword")).toString(),
             QStringLiteral("s3cret"));
}

void ConfigStampTest::optionsDoNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::newRow("-h") << QStringList{"-h"} << 0;
    QTest::newRow("--help") << QStringList{"--help"} << 0;
    // Help wins even after an operand, and nothing is stamped.
    QTest::newRow("--help after a version") << QStringList{"3.1.0", "--help"} << 0;
    QTest::newRow("unknown option") << QStringList{"--version"} << 2;
    // -l is refused like a long option and exits with 2.
    QTest::newRow("unknown short option after a version") << QStringList{"3.1.0", "-l"} << 2;
}

// Asked for its usage, or given an option it does not take, the tool prints
// its usage and leaves the file as it was.
void ConfigStampTest::optionsDoNothing()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    const QByteArray content = R"({"Version":"3.0.0","Language":"zh_cn","Unknown":1})";
    prepare({"app_zh_cn.qm"}, content);
    // Taken before the run, so an unchanged modification time shows the file was not rewritten.
    const QFileInfo before(configFile());
    const Result result = run(args);
    QCOMPARE(result.exitCode, code);
    // Help goes to standard output with 0; a refusal goes to standard error with 2.
    const QByteArray& text = code == 0 ? result.out : result.err;
    QVERIFY2(text.contains("usage: configstamp [VERSION [LANGUAGE]]"), result.out + result.err);
    if (code != 0)
        QVERIFY2(text.startsWith("configstamp: unknown option -"), text);
    QFile file(configFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    QCOMPARE(QFileInfo(configFile()).lastModified(), before.lastModified());
    const QDir config(m_dir->filePath(QStringLiteral("work/Config")));
    // No other file, temporary or not, appears in Config.
    QCOMPARE(config.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("nimbrel.ini")});
}

// A negative number is no option, and after "--" a version or language may
// start with "-".
void ConfigStampTest::operandsAfterDoubleDash()
{
    prepare({"app_zh_cn.qm"}, R"({"Version":"3.0.0"})");
    // "-1" reads as a number, not an option, so it becomes the version.
    Result result = run({"-1"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(written().value(QStringLiteral("Version")).toString(), QStringLiteral("-1"));
    // This runs on the file left by the first run. After "--" both words are operands, and "-x" is
    // written as given, though no language file matches it.
    result = run({"--", "-beta", "-x"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(written().value(QStringLiteral("Version")).toString(), QStringLiteral("-beta"));
    QCOMPARE(written().value(QStringLiteral("Language")).toString(), QStringLiteral("-x"));
}

// Runs the tests with a QCoreApplication, as no widgets are needed.
QTEST_GUILESS_MAIN(ConfigStampTest)
#include "tst_configstamp.moc"
