// The plug-in as the host sees it: entry points, descriptor, CUI menu,
// actions and the About box; and max_host's command line.

#include "maxsdk_host.h"
#include "minwin_host.h"

#include <QImage>
#include <QtTest>

// QFETCH is a macro, so a type holding a comma cannot be its first argument; aboutBox fetches the
// column of string replacements through this one-word name.
typedef QMap<int, QString> StringChanges;

namespace {

QString qs(const std::u16string &s)
{
    return QString(reinterpret_cast<const QChar *>(s.data()), int(s.size()));
}

// Strings from the descriptor arrive as MCHAR pointers; a null one prints as "(null)", so a
// comparison shows what was missing instead of dereferencing null.
QString qs(const MCHAR *s)
{
    return s ? QString::fromUtf16(s) : QString("(null)");
}

// Both paths are fixed at build time through QOR_BINARY_DIR; the language file holds the string
// table that init attaches to the loaded module.
const char kPlugin[] = QOR_BINARY_DIR "/bin/KEP_Rendering_2026.so";
const char kLang[] = QOR_BINARY_DIR "/bin/KEP_Rendering_2026.zh-CN.lang";

} // namespace

class TestKepEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void descriptor();
    void menu_data();
    void menu();
    void aboutBox_data();
    void aboutBox();
    void unknownAction();
    void mainPanelOpensOverHost();
    void hostProgram();
    void screenshots();
    void unloadReleasesActions(); // last: it unloads the plug-in

private:
    QString langWith(const QMap<int, QString> &changes, const QList<int> &removed);

    // Serves as the common application data folder for every test, so whatever the plug-in writes
    // there goes into a folder removed at the end of the run.
    QTemporaryDir m_dir;
    // Loaded once in initTestCase; every slot works with this one module until
    // unloadReleasesActions and cleanupTestCase unload it.
    maxhost::Plugin m_plugin;
};

void TestKepEntry::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The folder is set before loading, so the plug-in finds its common application data folder in
    // the temporary folder from its first call on.
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_dir.path().toStdString());
    minwin::SetIdleTimeout(5000);
    maxhost::MainWindow();
    std::string error;
    // A failed load stops the whole run, with the loader's error text as the message.
    QVERIFY2(m_plugin.Load(kPlugin, &error), error.c_str());
}

void TestKepEntry::init()
{
    // Each row starts from a fresh host, the shipped language file (aboutBox may have attached a
    // variant), and no recorded boxes, failures or scripted actions.
    maxhost::Reset();
    minwin::SetResourceFile(m_plugin.module, kLang);
    minwin::ClearMessageBoxes();
    minwin::ClearFailures();
    minwin::ClearScript();
}

void TestKepEntry::cleanupTestCase()
{
    m_plugin.Unload();
    // A failure recorded by the Windows layer at any point of the run fails the suite here, after
    // the plug-in is unloaded.
    QVERIFY(minwin::Failures().empty());
}

// Writes a copy of the shipped language file with chosen STRING lines replaced or dropped, and
// returns its path, or "" when either file cannot be opened. A line's id is its second
// blank-separated word; lines without the "STRING " prefix get id 0, so id 0 in `removed` would
// drop all of them.
QString TestKepEntry::langWith(const QMap<int, QString> &changes, const QList<int> &removed)
{
    QFile in(kLang);
    if (!in.open(QIODevice::ReadOnly))
        return QString();
    QStringList out;
    for (const QString &line : QString::fromUtf8(in.readAll()).split('\n')) {
        const int id = line.startsWith("STRING ") ? line.section(' ', 1, 1).toInt() : 0;
        if (removed.contains(id))
            continue;
        // A replacement is written as STRING <id> "<text>", e.g. {57, "0"} gives STRING 57 "0", in
        // place of the shipped line.
        out << (changes.contains(id) ? QString("STRING %1 \"%2\"").arg(id).arg(changes[id]) : line);
    }
    // The file name comes from a hash of the new content, so identical variants share one file and
    // rows with different changes normally get different files.
    const QString path = m_dir.filePath(QString("variant%1.lang").arg(qHash(out.join('\n'))));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(out.join('\n').toUtf8());
    return path;
}

void TestKepEntry::descriptor()
{
    QCOMPARE(m_plugin.numberClasses, 1);
    // The descriptor values must match exactly; hostProgram checks that the same set appears in
    // max_host's --info output.
    QCOMPARE(m_plugin.version, DWORD(0x6D604400));
    QCOMPARE(qs(m_plugin.description), QString("qor rendering"));
    QCOMPARE(m_plugin.startResult, DWORD(0));
    ClassDesc *d = m_plugin.desc;
    QVERIFY(d);
    // The library's class 0 must be this same descriptor object, and index 1 lies past the single
    // class.
    QCOMPARE(m_plugin.LibClassDesc(0), d);
    QVERIFY(m_plugin.LibClassDesc(1) == nullptr);
    QCOMPARE(d->ClassID().PartA(), DWORD(0x485C2835));
    QCOMPARE(d->ClassID().PartB(), DWORD(0x70747835));
    QCOMPARE(d->SuperClassID(), SClass_ID(4320));
    QCOMPARE(d->IsPublic(), 1);
    QCOMPARE(d->OkToCreate(nullptr), 1);
    QCOMPARE(qs(d->ClassName()), QString("qor_3dsmax"));
    QCOMPARE(qs(d->NonLocalizedClassName()), QString("KEP_Rendering_2026"));
    QCOMPARE(qs(d->Category()), QString("qor_rendering"));
    QCOMPARE(d->HInstance(), m_plugin.module);
    // A second object of the class starts and deletes itself like the first.
    auto *other = static_cast<GUP *>(d->Create(TRUE));
    // Start is expected to return 0 and Control(7) to return 0 for the second object as well,
    // before DeleteThis ends it.
    QCOMPARE(other->Start(), DWORD(0));
    QCOMPARE(other->Control(7), DWORD_PTR(0));
    other->DeleteThis();
}

void TestKepEntry::menu_data()
{
    QTest::addColumn<int>("notifications");
    QTest::addColumn<bool>("noCore");
    QTest::addColumn<bool>("noActionManager");
    QTest::addColumn<QString>("tree");
    // The expected menu: a title, items 1497 and 1498 with their Chinese labels, and a separator
    // between them.
    const QString one = QString::fromUtf8("menu \"Tessaly\"\n  item 1497 \"立即渲染\"\n  separator\n  item 1498 \"关于我们\"\n");
    QTest::newRow("one notification") << 1 << false << false << one;
    // A second notification appends the items again under the same title, so the expected tree is
    // `one` twice.
    QTest::newRow("two notifications") << 2 << false << false << one + one;
    // Without the core interface or the action manager only the menu title remains, with no items
    // under it.
    QTest::newRow("no core interface") << 1 << true << false << "menu \"Tessaly\"\n";
    QTest::newRow("no action manager") << 1 << false << true << "menu \"Tessaly\"\n";
}

void TestKepEntry::menu()
{
    QFETCH(int, notifications);
    QFETCH(bool, noCore);
    QFETCH(bool, noActionManager);
    QFETCH(QString, tree);
    maxhost::SetCoreInterfaceMissing(noCore);
    maxhost::SetActionManagerMissing(noActionManager);
    // Each pass repeats the host's menu notification; the row decides how many times it runs.
    for (int i = 0; i < notifications; ++i)
        maxhost::BuildCuiMenus();
    QCOMPARE(QString::fromStdString(maxhost::MenuTree()), tree);
}

void TestKepEntry::aboutBox_data()
{
    QTest::addColumn<StringChanges>("changes");
    QTest::addColumn<QList<int>>("removed");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("menuTitle");
    const QString caption = QString::fromUtf8("Tessaly渲染插件");
    QTest::newRow("shipped") << QMap<int, QString>() << QList<int>() << caption << 1 << "Tessaly";
    // String 57 at "0" changes the box's language to 1033 while the caption stays; at "2"
    // everything is as shipped.
    QTest::newRow("flag 0") << QMap<int, QString>{{57, "0"}} << QList<int>() << caption << 1033 << "Tessaly";
    QTest::newRow("flag 2") << QMap<int, QString>{{57, "2"}} << QList<int>() << caption << 1 << "Tessaly";
    // With strings 30, 31 and 57 gone, both the caption and the menu title come out empty, yet
    // item 1498 still shows the box.
    QTest::newRow("strings 30 31 57 missing") << QMap<int, QString>() << QList<int>{30, 31, 57} << "" << 1 << "";
}

void TestKepEntry::aboutBox()
{
    QFETCH(StringChanges, changes);
    QFETCH(QList<int>, removed);
    QFETCH(QString, caption);
    QFETCH(int, language);
    QFETCH(QString, menuTitle);
    const QString lang = langWith(changes, removed);
    QVERIFY(!lang.isEmpty());
    minwin::SetResourceFile(m_plugin.module, lang.toStdString());
    maxhost::BuildCuiMenus();
    // The menu is rebuilt after the variant file is attached, so its title reflects the changed
    // strings.
    QVERIFY(QString::fromStdString(maxhost::MenuTree()).startsWith("menu \"" + menuTitle + "\"\n"));
    BOOL result = FALSE;
    QVERIFY(maxhost::RunAction(1498, &result));
    QCOMPARE(result, TRUE);
    const auto boxes = minwin::MessageBoxes();
    QCOMPARE(boxes.size(), size_t(1));
    // The About box has no owner window, and MB_OK is its only button.
    QVERIFY(boxes[0].owner == nullptr);
    QCOMPARE(qs(boxes[0].caption), caption);
    QVERIFY(qs(boxes[0].text).startsWith(QString::fromUtf8("Tessaly渲染插件 1.3.7")));
    QCOMPARE(boxes[0].type, UINT(MB_OK));
    QCOMPARE(int(boxes[0].language), language);
}

void TestKepEntry::unknownAction()
{
    maxhost::BuildCuiMenus();
    BOOL result = FALSE;
    QVERIFY(!maxhost::RunAction(9999, &result)); // in no table
    // ExecuteDirect runs id 9999 and reports TRUE, yet no message box appears.
    QVERIFY(maxhost::ExecuteDirect(9999, &result));
    QCOMPARE(result, TRUE);
    QVERIFY(minwin::MessageBoxes().empty());
}

void TestKepEntry::mainPanelOpensOverHost()
{
    // Without the client's settings file the panel opens over the host's
    // window and refuses with string 81.
    maxhost::BuildCuiMenus();
    // Action 1497 opens the panel; with no client settings file in the data folder it refuses at
    // once.
    BOOL result = FALSE;
    QVERIFY(maxhost::RunAction(1497, &result));
    QCOMPARE(result, TRUE);
    const auto boxes = minwin::MessageBoxes();
    QCOMPARE(boxes.size(), size_t(1));
    // The box belongs to the panel dialog 102, so the panel window existed when it refused.
    QCOMPARE(boxes[0].ownerDialog, 102);
    QVERIFY(qs(boxes[0].text).startsWith(QString::fromUtf8("请检查插件是否正常安装")));
    QVERIFY(minwin::Failures().empty());
}

void TestKepEntry::hostProgram()
{
    QProcess host;
    // max_host runs as its own process on the same data folder and prints one line per query, so
    // the whole output is compared in one go.
    host.start(QOR_BINARY_DIR "/bin/max_host",
               {"--data", m_dir.path(), "--info", "--menu", "--action", "1498", "--action", "9999", "--boxes"});
    // The 60-second bound keeps a hung host from blocking the suite.
    QVERIFY(host.waitForFinished(60000));
    QCOMPARE(host.exitCode(), 0);
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    QCOMPARE(out, QString::fromUtf8(
        "classes 1\n"
        "version 0x6D604400\n"
        "description \"qor rendering\"\n"
        "class_id 0x485C2835 0x70747835\n"
        "super_class 4320\n"
        "class_name \"qor_3dsmax\"\n"
        "non_localized_name \"KEP_Rendering_2026\"\n"
        "category \"qor_rendering\"\n"
        "public 1\n"
        "same_descriptor 1\n"
        "descriptor_1 null\n"
        "start 0\n"
        "menu \"Tessaly\"\n"
        "  item 1497 \"立即渲染\"\n"
        "  separator\n"
        "  item 1498 \"关于我们\"\n"
        "action 1498 TRUE\n"
        "action 9999 TRUE (not in a table)\n"
        "box owner=none caption=\"Tessaly渲染插件\" text=\"Tessaly渲染插件 1.3.7\\r\\n云渲染客户端提交插件\" type=0 language=1 answer=1\n"));
}

void TestKepEntry::screenshots()
{
    QTemporaryDir out;
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the host draw its windows into images without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    host.setProcessEnvironment(env);
    host.start(QOR_BINARY_DIR "/bin/max_host", {"--screenshots", out.path()});
    QVERIFY(host.waitForFinished(120000));
    QCOMPARE(host.exitCode(), 0);
    // Each named screenshot must exist and load; a missing file gives a null image and the row's
    // name as the message.
    for (const char *name : {"panel_standard", "panel_corona", "camera_single", "camera_several", "invalid_names"}) {
        QImage image(out.filePath(QString(name) + ".png"));
        QVERIFY2(!image.isNull(), name);
        // Not blank: text and frames give many colours.
        QSet<QRgb> colours;
        // Sampling every third pixel in both directions keeps the count cheap; more than 20
        // distinct colours rules out a blank or single-colour image.
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 20, name);
    }
}

void TestKepEntry::unloadReleasesActions()
{
    maxhost::BuildCuiMenus();
    BOOL result = FALSE;
    QVERIFY(maxhost::RunAction(1498, &result));
    minwin::ClearMessageBoxes();
    // The host freed the tables and callbacks the plug-in handed over: it
    // runs none of them any more, and its menu items find no table.
    m_plugin.Unload();
    // After unloading, neither action 1498 nor the direct call of 9999 runs, and no box appears.
    QVERIFY(!maxhost::RunAction(1498, &result));
    QVERIFY(!maxhost::ExecuteDirect(9999, &result));
    QVERIFY(minwin::MessageBoxes().empty());
    // The menu items stay in the host's tree but show "(no action)" once their tables are gone.
    QCOMPARE(QString::fromStdString(maxhost::MenuTree()),
             QString::fromUtf8("menu \"Tessaly\"\n  item 1497 \"(no action)\"\n  separator\n"
                               "  item 1498 \"(no action)\"\n"));
}

QTEST_GUILESS_MAIN(TestKepEntry)
#include "tst_kep_entry.moc"
