#include "updateinfo.h"

#include <QJsonArray>
#include <QStringList>

namespace qor_loader {

UpdateInfo &UpdateInfo::instance()
{
    static UpdateInfo info;
    return info;
}

void parseCheckUpdateReply(const QJsonObject &answer)
{
    UpdateInfo &info = UpdateInfo::instance();
    info.ret = answer.value(QStringLiteral("ret")).toInt(0);
    info.entries = answer.value(QStringLiteral("data")).toArray().toVariantList();
    info.ready = true;
}

bool isNewerVersion(const QString &current, const QString &offered)
{
    QStringList have = current.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    QStringList offer = offered.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const int length = qMax(have.size(), offer.size());
    for (int i = 0; i < length; ++i) {
        const qlonglong l = have.value(i).toLongLong(); // missing or not a number: 0
        const qlonglong r = offer.value(i).toLongLong();
        if (l != r)
            return l < r;
    }
    return false;
}

} // namespace qor_loader
