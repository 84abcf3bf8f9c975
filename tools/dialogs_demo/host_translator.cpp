/*
 * Builds a lookup from context-and-source pairs to Chinese text once, in the constructor, choosing
 * simplified or traditional by the translation file name's suffix. Each translate call is then a
 * single hash lookup. Any other file name leaves the table empty, so isEmpty reports true and
 * every lookup returns an empty string, which lets Qt fall back to the source text.
 */
#include "host_translator.h"

namespace {

struct Text
{
    const char* context;
    const char* source;
    const char* simplified;
    const char* traditional;
};

const Text kTexts[] = {
    {"wizard", "skip", "跳过", "略過"},
    {"wizard", "previous", "上一步", "上一步"},
    {"wizard", "next", "下一步", "下一步"},
    {"wizard", "done", "完成", "完成"},
    {"MsgDlg", "Infomation", "提示", "提示"},
    {"MsgDlg", "ok", "确定", "確定"},
    {"MsgDlg", "cancel", "取消", "取消"},
    {"qor_messagebox_dialog", "About us", "关于我们", "關於我們"},
    {"qor_messagebox_dialog", "Third-party Agreement", "第三方协议", "第三方協議"},
};

QString key(const char* context, const char* source)
{
    // Context and source are joined by a newline, e.g. "MsgDlg" and "ok" give "MsgDlg\nok"; the
    // constructor stores keys in this form and translate looks them up the same way.
    return QString::fromLatin1(context) + QLatin1Char('\n') + QString::fromUtf8(source);
}

} // namespace

HostTranslator::HostTranslator(const QString& translationFile, QObject* parent)
    : QTranslator(parent)
{
    const bool simplified = translationFile.endsWith(QLatin1String("_zh_CN.qm"));
    const bool traditional = translationFile.endsWith(QLatin1String("_zh_TW.qm"));
    // English and any other file name return here with nothing stored.
    if (!simplified && !traditional)
        return;
    for (const Text& text : kTexts) {
        m_texts.insert(key(text.context, text.source),
                       QString::fromUtf8(simplified ? text.simplified : text.traditional));
    }
}

QString HostTranslator::translate(const char* context, const char* sourceText,
                                  const char*, int) const
{
    return m_texts.value(key(context, sourceText));
}

bool HostTranslator::isEmpty() const
{
    return m_texts.isEmpty();
}
