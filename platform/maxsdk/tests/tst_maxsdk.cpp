// The stand-in host: MAXScript statements and scene fixtures, core
// interface calls and their records, tool tips.

#include "maxsdk_host.h"
#include "minwin_host.h"

#include <QtTest>

namespace {

std::u16string u16(const QString &s)
{
    // Copies the UTF-16 code units unchanged.
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

// A MAXScript string literal of a path.
QString literal(QString path)
{
    // Backslashes are doubled before quotes are escaped, so the added backslashes are not doubled
    // again. For example, a"b\c becomes "a\"b\\c". A newline is left raw, because a literal may
    // span lines.
    return "\"" + path.replace("\\", "\\\\").replace("\"", "\\\"") + "\"";
}

// A table and a callback that count their deletions.
class CountedTable : public ActionTable
{
public:
    // GetMenuText always gives "run", which is the text LegacyMenuTree prints for this table's
    // actions.
    CountedTable(ActionTableId id, ActionDescription *op, HINSTANCE module, int *freed)
        : ActionTable(id, 7, u"table", nullptr, 1, op, module), m_freed(freed)
    {
    }
    ~CountedTable() override { ++*m_freed; }
    BOOL GetMenuText(int, MSTR &text) override
    {
        text = u"run";
        return TRUE;
    }

private:
    int *m_freed;
};

// Shares its counter with its table, so one number counts the table and all of its callbacks.
class CountedCallback : public ActionCallback
{
public:
    explicit CountedCallback(int *freed) : m_freed(freed) {}
    ~CountedCallback() override { ++*m_freed; }
    BOOL ExecuteAction(int) override { return TRUE; }

private:
    int *m_freed;
};

} // namespace

class TestMaxsdk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void analysis_data();
    void analysis();
    void statements_data();
    void statements();
    void narrowEntry_data();
    void narrowEntry();
    void coreInterface();
    void toolTips();
    void actionsOwnedByHost();

private:
    QString writeScene(const QByteArray &json);

    QTemporaryDir m_dir;
    // An empty file, since fileIn only checks that the file exists.
    QString m_parser;
};

void TestMaxsdk::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A folder whose name needs escaping in MAXScript text.
    QVERIFY(QDir(m_dir.path()).mkpath("odd \"dir\"\nname"));
    m_parser = m_dir.filePath("parser.mse");
    QFile f(m_parser);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

void TestMaxsdk::init()
{
    // QtTest calls this before each test function, so every test starts from a reset host.
    maxhost::Reset();
}

QString TestMaxsdk::writeScene(const QByteArray &json)
{
    // Every scene is the same hall.max, truncated on each write.
    const QString path = m_dir.filePath("odd \"dir\"\nname/hall.max");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write(json);
    return path;
}

void TestMaxsdk::analysis_data()
{
    QTest::addColumn<QByteArray>("knobs");
    QTest::addColumn<bool>("result");
    // Each knobs value becomes the scene's "maxscript" object.
    QTest::addColumn<QString>("content"); // "" when no file; "bom", "invalid" or "json"
    QTest::addColumn<bool>("log");
    QTest::newRow("plain") << QByteArray("{}") << true << "json" << false;
    QTest::newRow("bom and log") << QByteArray("{\"bom\": true, \"log\": true}") << true << "bom" << true;
    QTest::newRow("invalid json") << QByteArray("{\"invalid_json\": true}") << true << "invalid" << false;
    QTest::newRow("no file") << QByteArray("{\"no_file\": true}") << true << "" << false;
    QTest::newRow("failure") << QByteArray("{\"fail\": true}") << false << "" << false;
}

void TestMaxsdk::analysis()
{
    QFETCH(QByteArray, knobs);
    QFETCH(bool, result);
    QFETCH(QString, content);
    QFETCH(bool, log);
    // A Chinese camera name checks that the result keeps UTF-8 text.
    const QString scene = writeScene("{\"analysis\": {\"version\": \"2026\", \"cameras\": [{\"name\": \"相机\"}]},"
                                     " \"maxscript\": " + knobs + "}");
    maxhost::SetCurrentFile(scene.toStdString());
    const QString out = QFileInfo(scene).path() + "/result.ret";
    // Files in the temporary folder outlive a data row, so files left by the previous row are
    // removed first.
    QFile::remove(out);
    QFile::remove(out + ".log");
    const QString script = "fileIn " + literal(m_parser) + "\ngMax.analysis " + literal(out) + " \"\"";
    QCOMPARE(ExecuteMAXScriptScript(u16(script).c_str(), MAXScript::ScriptSource::NonEmbedded) != FALSE, result);
    QCOMPARE(QFile::exists(out), !content.isEmpty());
    QCOMPARE(QFile::exists(out + ".log"), log);
    const auto runs = maxhost::ScriptRuns();
    QCOMPARE(runs.size(), size_t(1));
    QCOMPARE(runs[0].result, result);
    // The scene folder is listed at most once because the listing goes into a set, even though the
    // scene and the result share a folder.
    QVERIFY(std::count(runs[0].files.begin(), runs[0].files.end(), scene.toStdString()) == 1);
    QCOMPARE(runs[0].thread, std::this_thread::get_id());
    if (content.isEmpty())
        return;
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    QCOMPARE(bytes.startsWith("\xEF\xBB\xBF"), content == "bom");
    if (content == "bom")
        bytes.remove(0, 3);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // The invalid_json knob writes a truncated object that cannot be parsed.
    QCOMPARE(error.error == QJsonParseError::NoError, content != "invalid");
    if (content == "invalid")
        return;
    // The name is the path given to SetCurrentFile.
    QCOMPARE(doc.object().value("name").toString(), scene);
    QCOMPARE(doc.object().value("cameras").toArray().at(0).toObject().value("name").toString(), QString::fromUtf8("相机"));
    QCOMPARE(doc.object().value("version").toString(), QString("2026"));
}

void TestMaxsdk::statements_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("result");
    QTest::newRow("fileIn") << "fileIn PARSER" << true;
    QTest::newRow("fileIn missing file") << "fileIn \"/nonexistent/x.ms\"" << false;
    // The literal closes after a, so the trailing b" leaves the line unfinished.
    QTest::newRow("unescaped quote") << "fileIn \"a\"b\"" << false;
    // \d is not one of the accepted escapes.
    QTest::newRow("unknown escape") << "fileIn \"C:\\data\\x.ms\"" << false;
    // Every statement is parsed before any runs, so an unknown line fails the run even though the
    // fileIn line would succeed.
    QTest::newRow("other statement") << "fileIn PARSER\nrender()" << false;
    QTest::newRow("analysis without parser line") << "gMax.analysis \"/nonexistent/r.ret\" \"\"" << false;
    // A script with no statements fails.
    QTest::newRow("empty") << "" << false;
}

void TestMaxsdk::statements()
{
    QFETCH(QString, script);
    QFETCH(bool, result);
    script.replace("PARSER", literal(m_parser));
    // Used as the fixture when the host has no current file.
    maxhost::SetUnsavedSceneFixture("{\"analysis\": {}}");
    QCOMPARE(ExecuteMAXScriptScript(u16(script).c_str(), MAXScript::ScriptSource::NonEmbedded) != FALSE, result);
}

void TestMaxsdk::narrowEntry_data()
{
    QTest::addColumn<QByteArray>("knobs");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("type");
    // bom has no effect here, because the result path is empty and no file is written.
    QTest::newRow("string") << QByteArray("{\"bom\": true}") << true << int(TYPE_STRING);
    QTest::newRow("not a string") << QByteArray("{\"value_not_string\": true}") << true << int(TYPE_INT);
    // On failure the value is left untouched, so it keeps the TYPE_VOID of a default FPValue.
    QTest::newRow("failure") << QByteArray("{\"fail\": true}") << false << int(TYPE_VOID);
}

// The 2012 host: code page 936 in and out, the analysis returned as a string
// and no result file for an empty path.
void TestMaxsdk::narrowEntry()
{
    QFETCH(QByteArray, knobs);
    QFETCH(bool, result);
    QFETCH(int, type);
    const QString scene = writeScene("{\"analysis\": {\"cameras\": [{\"name\": \"相机\"}, {\"name\": \"cam🙂\"}]},"
                                     " \"maxscript\": " + knobs + "}");
    maxhost::SetCurrentFile(scene.toStdString());
    // Used to check that an empty result path writes nothing into the scene folder.
    const QString before = QDir(QFileInfo(scene).path()).entryList(QDir::Files).join(",");
    // The parser lies in a folder named in Chinese.
    const QString parser = m_dir.filePath(QString::fromUtf8("脚本.mse"));
    QFile f(parser);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    QVERIFY(gbk);
    // The narrow entry expects code page 936, so the GBK codec encodes the script.
    const QByteArray script = gbk->fromUnicode("fileIn " + literal(parser) + "\ngMax.analysis \"\" \"\"");
    FPValue value;
    QCOMPARE(ExecuteMAXScriptScript(script.constData(), FALSE, &value) != FALSE, result);
    QCOMPARE(value.type, type);
    // The narrow entry moves string text into narrowS and clears s.
    QVERIFY(value.s.empty());
    QCOMPARE(QDir(QFileInfo(scene).path()).entryList(QDir::Files).join(","), before);
    const auto runs = maxhost::ScriptRuns();
    QCOMPARE(runs.size(), size_t(1));
    QVERIFY(runs[0].narrow);
    // The recorded script is decoded back to UTF-16, so it equals the Unicode text, Chinese name
    // included.
    QCOMPARE(QString::fromUtf16(runs[0].script.data(), int(runs[0].script.size())),
             "fileIn " + literal(parser) + "\ngMax.analysis \"\" \"\"");
    if (type != TYPE_STRING)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(gbk->toUnicode(QByteArray::fromStdString(value.narrowS)).toUtf8());
    const QJsonArray cameras = doc.object().value("cameras").toArray();
    QCOMPARE(cameras.at(0).toObject().value("name").toString(), QString::fromUtf8("相机"));
    // The emoji has no code page 936 form. Its surrogate pair is converted as one character, so it
    // yields a single "?".
    QCOMPARE(cameras.at(1).toObject().value("name").toString(), QString("cam?"));
    QCOMPARE(doc.object().value("name").toString(), scene);
}

void TestMaxsdk::coreInterface()
{
    Interface *core = GetCOREInterface();
    QVERIFY(core);
    QCOMPARE(core->GetMAXHWnd(), maxhost::MainWindow());
    QVERIFY(core->GetCurFileName().empty()); // never saved
    const QString scene = writeScene("{\"analysis\": {}}");
    maxhost::SetCurrentFile(scene.toStdString());
    // The file name is the last path component of the scene path.
    QCOMPARE(QString::fromStdU16String(core->GetCurFileName()), QString("hall.max"));
    QCOMPARE(QString::fromStdU16String(core->GetCurFilePath()), scene);
    maxhost::SetCheckForSaveResult(false);
    QCOMPARE(core->CheckForSave(), FALSE);
    const QString saved = m_dir.filePath("job_01.max");
    // A successful save writes the file and makes it the current path.
    QVERIFY(core->SaveToFile(u16(saved).c_str()));
    QVERIFY(QFile::exists(saved));
    QCOMPARE(QString::fromStdU16String(core->GetCurFilePath()), saved);
    maxhost::SetSaveToFileResult(false);
    QCOMPARE(core->SaveToFile(u16(saved).c_str()), FALSE);
    const auto calls = maxhost::SdkCalls();
    QStringList names;
    for (const auto &c : calls) {
        names << QString::fromStdString(c.what);
        QCOMPARE(c.thread, std::this_thread::get_id());
    }
    // Calls are recorded in order with their threads. A failed save is recorded like a successful
    // one, and GetMAXHWnd does not appear.
    QCOMPARE(names, QStringList({"GetCurFileName", "GetCurFileName", "GetCurFilePath", "CheckForSave",
                                 "SaveToFile " + saved, "GetCurFilePath", "SaveToFile " + saved}));
    maxhost::SetCoreInterfaceMissing(true);
    QVERIFY(GetCOREInterface() == nullptr);
}

void TestMaxsdk::toolTips()
{
    HWND a = minwin::CreateHostWindow(u"a");
    {
        ToolTipExtender tips;
        tips.SetToolTip(a, u"first");
        tips.SetToolTip(a, u"second");
        QCOMPARE(maxhost::ToolTips().size(), size_t(1));
        QCOMPARE(QString::fromStdU16String(maxhost::ToolTips()[0].text), QString("second"));
    }
    // The tips belong to the extender, and leaving the block destroys it.
    QVERIFY(maxhost::ToolTips().empty()); // freed with their extender
}

void TestMaxsdk::actionsOwnedByHost()
{
    // Each table gets its own module, so releasing one module frees only that table.
    HINSTANCE a = minwin::CreateResourceModule("");
    HINSTANCE b = minwin::CreateResourceModule("");
    ActionDescription opA[] = {{10, 1, 1, 1}};
    ActionDescription opB[] = {{20, 1, 1, 1}};
    int freedA = 0, freedB = 0;
    IActionManager *actions = GetCOREInterface()->GetActionManager();
    QVERIFY(actions->RegisterActionTable(new CountedTable(0x100, opA, a, &freedA)));
    QVERIFY(actions->RegisterActionTable(new CountedTable(0x200, opB, b, &freedB)));
    // The first callback of A's table is replaced by the second; both are the host's.
    QVERIFY(actions->ActivateActionTable(new CountedCallback(&freedA), 0x100));
    QVERIFY(actions->ActivateActionTable(new CountedCallback(&freedA), 0x100));
    QVERIFY(actions->ActivateActionTable(new CountedCallback(&freedB), 0x200));
    IMenuItem *item = GetIMenuItem();
    // Action 10 is the id listed in opA.
    item->SetActionItem(actions->FindTable(0x100)->GetAction(10));
    // Context 1's menu is the bar that LegacyMenuTree prints.
    maxhost::LegacyMenuManager()->GetContext(1)->GetMenu()->AddItem(item, -1);
    QCOMPARE(QString::fromStdString(maxhost::LegacyMenuTree()), QString("item 10 \"run\"\n"));
    BOOL result = FALSE;
    QVERIFY(maxhost::RunAction(10, &result));

    maxhost::ReleaseActions(a);
    // Three counts: table A and both callbacks activated on it, the replaced one included.
    QCOMPARE(freedA, 3);
    QCOMPARE(freedB, 0);
    QVERIFY(!actions->FindTable(0x100));
    QVERIFY(!maxhost::RunAction(10, &result));
    QVERIFY(maxhost::RunAction(20, &result));
    // The menu item no longer points at the freed table's action.
    QCOMPARE(QString::fromStdString(maxhost::LegacyMenuTree()), QString("item\n"));

    maxhost::ReleaseActions(b);
    // Two counts: table B and its single callback.
    QCOMPARE(freedB, 2);
    // Both modules are freed only after their actions have been released.
    QVERIFY(FreeLibrary(a));
    QVERIFY(FreeLibrary(b));
}

QTEST_GUILESS_MAIN(TestMaxsdk)
#include "tst_maxsdk.moc"
