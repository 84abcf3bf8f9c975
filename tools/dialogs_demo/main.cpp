// dialogs_demo: shows the client's message box and introduction wizard as a
// host program would, with the host resources built into this program.
//
//   dialogs_demo                         each dialog in turn, interactively
//   dialogs_demo --language FILE         the same in the language of a client
//                                        translation file name (e.g.
//                                        qor_pellinmill_client_zh_CN.qm)
//   dialogs_demo --screenshots DIR       saves every dialog as a PNG file in DIR
//                                        (prints "saved <file> <w>x<h>" each)
//   dialogs_demo -h | --help             prints the usage and does nothing

#include "command_line.h"
#include "host_translator.h"
#include "qor_messagebox_dialog.h"
#include "qor_wizard.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QStackedWidget>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// HostTranslator stores nothing for this name, so dialogs keep their source texts; it is also the
// default for --language.
const char kEnglish[] = "qor_pellinmill_client_en.qm";

const char kUsage[] = "usage: dialogs_demo [--language FILE] [--screenshots DIR]\n"
                      "Shows the message box and the introduction wizard.\n"
                      "  --language FILE    client translation file name that picks the language\n"
                      "                     (default qor_pellinmill_client_en.qm)\n"
                      "  --screenshots DIR  save every dialog as a PNG file in DIR and exit\n"
                      "  -h, --help         show this text and do nothing\n";
// These two names end in the suffixes HostTranslator checks, so they select its simplified and
// traditional columns.
const char kSimplified[] = "qor_pellinmill_client_zh_CN.qm";
const char kTraditional[] = "qor_pellinmill_client_zh_TW.qm";
const char kLogo[] = ":/image/logo.png";
const char kSite[] = "https://www.kepcloud.com";
const char kVersion[] = "3.2.1";

// Installs the host's translation of one language for as long as it lives.
class LanguageScope
{
public:
    explicit LanguageScope(const QString& translationFile)
        : m_translator(translationFile)
    {
        QCoreApplication::installTranslator(&m_translator);
    }
    // Removing the translator on destruction keeps one scope's language from answering for the
    // dialogs of the next loop pass.
    ~LanguageScope() { QCoreApplication::removeTranslator(&m_translator); }

private:
    HostTranslator m_translator;
};

// One saved message box: name is the PNG file stem, language the translation file name, setUp
// fills the box, and skin is passed as the box's first constructor argument (the _dark shot is the
// one with false).
struct MessageShot
{
    const char* name;
    const char* language;
    std::function<void(qor_messagebox_dialog&)> setUp;
    bool skin;
};

void updatePrompt(qor_messagebox_dialog& box)
{
    box.setIcon(QString::fromLatin1(kLogo));
    box.setTitle(QStringLiteral("Update remind"));
    box.setText(QStringLiteral("A new version of the client is available.\nUpdate now?"));
    box.setButtonVisible(QStringLiteral("ok"), true);
    box.setButtonVisible(QStringLiteral("cancel"), true);
}

// Unlike updatePrompt, this sets no button visibility, so the box keeps whatever buttons it has by
// default.
void updatePromptChinese(qor_messagebox_dialog& box)
{
    box.setIcon(QString::fromLatin1(kLogo));
    box.setTitle(QStringLiteral("更新提醒"));
    box.setText(QStringLiteral("客户端有新版本可用。\n现在更新吗？"));
}

void uploadProgress(qor_messagebox_dialog& box)
{
    box.setIcon(QString::fromLatin1(kLogo));
    box.setTitle(QStringLiteral("Uploading"));
    box.setText(QStringLiteral("The scene files are on their way to the farm."));
    box.setSubText(QStringLiteral("3 of 12 files sent. This box closes by itself when the upload ends."));
}

void uploadFailed(qor_messagebox_dialog& box)
{
    box.errShow(QStringLiteral("Upload failed"),
                QStringLiteral("scene_final.max could not be sent."),
                QStringLiteral("The transfer server refused the connection."));
}

void about(qor_messagebox_dialog& box)
{
    box.setIcon(QString::fromLatin1(kLogo));
    box.aboutUs(QString::fromLatin1(kVersion), QString::fromLatin1(kSite));
}

// Each name here must also appear in the test's expectedShots, or the test reports a missing or
// unexpected screenshot.
const MessageShot kMessageShots[] = {
    {"messagebox_plain", kEnglish, updatePrompt, true},
    {"messagebox_plain_dark", kEnglish, updatePrompt, false},
    {"messagebox_plain_zh_CN", kSimplified, updatePromptChinese, true},
    {"messagebox_subtext", kEnglish, uploadProgress, true},
    {"messagebox_error", kEnglish, uploadFailed, true},
    {"messagebox_about", kEnglish, about, true},
};

struct WizardLanguage
{
    const char* tag;
    const char* translationFile;
};

// The tag becomes part of the file name, e.g. wizard_zh_TW_page3.
const WizardLanguage kWizardLanguages[] = {
    {"en", kEnglish},
    {"zh_CN", kSimplified},
    {"zh_TW", kTraditional},
};

// Polls in 50 ms slices for up to 5000 ms until the native window is exposed, then runs five more
// 20 ms rounds so the grab sees a laid-out, painted widget; the result is the exposure state after
// that settling.
bool waitExposed(QWidget& widget)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // windowHandle stays null until a native window exists, so it is checked before isExposed.
        if (widget.windowHandle() && widget.windowHandle()->isExposed())
            break;
    }
    // Let pending layout and paint events settle before the grab.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return widget.windowHandle() && widget.windowHandle()->isExposed();
}

bool saveShot(QWidget& widget, const QDir& folder, const QString& name)
{
    if (!waitExposed(widget)) {
        std::fprintf(stderr, "dialogs_demo: %s was not shown\n", qPrintable(name));
        return false;
    }
    const QPixmap shot = widget.grab();
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (!shot.save(path, "PNG")) {
        std::fprintf(stderr, "dialogs_demo: cannot write %s\n", qPrintable(path));
        return false;
    }
    // The test parses this exact "saved <path> <w>x<h>" line, so its format must not change.
    std::printf("saved %s %dx%d\n", qPrintable(path), shot.width(), shot.height());
    // Flushed per line because stdout is a pipe when the test runs the demo, and buffered output
    // would otherwise be lost or delayed.
    std::fflush(stdout);
    return true;
}

bool saveMessageShots(const QDir& folder)
{
    bool ok = true;
    for (const MessageShot& shot : kMessageShots) {
        // Declared before the box, so it is destroyed after it and the translator stays installed
        // for the box's whole life.
        LanguageScope language(QString::fromLatin1(shot.language));
        qor_messagebox_dialog box(shot.skin, nullptr);
        shot.setUp(box);
        box.show();
        // Failures are ANDed in rather than ending the loop, so every remaining shot is still
        // attempted.
        ok &= saveShot(box, folder, QString::fromLatin1(shot.name));
        box.hide();
    }
    return ok;
}

// Walks each wizard through its pages with its own "next" buttons.
bool saveWizardShots(const QDir& folder)
{
    bool ok = true;
    for (const WizardLanguage& language : kWizardLanguages) {
        LanguageScope scope(QString::fromLatin1(language.translationFile));
        qor_wizard wizard(QString::fromLatin1(language.translationFile));
        // If no child is named stackedWidget, the page loop never runs and that language saves no
        // shots while ok stays true.
        auto* pages = wizard.findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
        // Pages are numbered from 1 to the stack's count, and the test expects 6 of them per
        // language.
        for (int page = 1; pages && page <= pages->count(); ++page) {
            ok &= saveShot(wizard, folder,
                           QStringLiteral("wizard_%1_page%2").arg(QLatin1String(language.tag)).arg(page));
            // If btnNext<page> is missing, nothing advances and the next shot shows the same page
            // again.
            if (auto* next = wizard.findChild<QPushButton*>(QStringLiteral("btnNext%1").arg(page)))
                next->click();
        }
        wizard.close();
    }
    return ok;
}

int runInteractive(const QString& translationFile)
{
    LanguageScope language(translationFile);
    // Matches both zh_CN and zh_TW names, but both get the simplified update prompt.
    const bool chinese = translationFile.contains(QLatin1String("_zh_"));
    {
        qor_messagebox_dialog box(true, nullptr);
        chinese ? updatePromptChinese(box) : updatePrompt(box);
        // exec blocks until the user closes the box, and its return value shows which way it
        // ended.
        std::printf("plain message box: exec returned %d\n", box.exec());
    }
    {
        qor_messagebox_dialog box(true, nullptr);
        updatePrompt(box);
        box.setText(QStringLiteral("This box accepts itself when the countdown ends."));
        // The delay of 5 is passed as given, and the printed exec result shows how the box ended.
        box.setAuotDelayCloseTime(5);
        std::printf("countdown message box: exec returned %d\n", box.exec());
    }
    // All three functions share one signature, so the braced list deduces a list of plain function
    // pointers.
    for (auto setUp : {uploadProgress, uploadFailed, about}) {
        qor_messagebox_dialog box(true, nullptr);
        setUp(box);
        std::printf("message box: exec returned %d\n", box.exec());
    }
    std::fflush(stdout);

    qor_wizard wizard(translationFile);
    QEventLoop untilClosed;
    // A local loop stands in for app.exec and ends only when the wizard emits sigExit; if it never
    // does, this function never returns.
    QObject::connect(&wizard, &qor_wizard::sigExit, &untilClosed, &QEventLoop::quit);
    untilClosed.exec();
    std::printf("wizard closed\n");
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const QStringList valued{QStringLiteral("--language"), QStringLiteral("--screenshots")};
    // Checked on raw argv before QApplication exists, so help is printed without constructing the
    // GUI application.
    if (CommandLine::asksForHelp(argc, argv, {}, valued)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dialogs_demo"));
    // mid(1) drops the program name, leaving only options and operands.
    CommandLine::Options given = CommandLine::parse(app.arguments().mid(1), {}, valued);
    if (!given.operands.isEmpty())
        given.refuse(QStringLiteral("unexpected %1").arg(given.operands.first()));
    // A negative code means parsing succeeded and the run continues; zero or more is the exit
    // status to return.
    if (const int code = CommandLine::usageExit(given, "dialogs_demo", kUsage); code >= 0)
        return code;

    const QString language = given.value(QStringLiteral("--language"), QString::fromLatin1(kEnglish));
    if (!given.isSet(QStringLiteral("--screenshots")))
        return runInteractive(language);

    QDir folder(given.value(QStringLiteral("--screenshots")));
    // mkpath(".") creates the folder itself along with any missing parents, and succeeds if it
    // already exists.
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "dialogs_demo: cannot create %s\n", qPrintable(folder.path()));
        return 1;
    }
    const bool messages = saveMessageShots(folder);
    // Both sets run even when the first fails, and the exit status is 1 if either one failed.
    const bool wizards = saveWizardShots(folder);
    return messages && wizards ? 0 : 1;
}
