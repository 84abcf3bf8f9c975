/*
 * Holds the last update-check answer in one function-local static and fills it from a reply
 * object, setting `ready` last; `acted` and `newVersion` are left to the launcher.
 */
#include "updateinfo.h"

#include <QJsonArray>

namespace qor_loader {

UpdateInfo &UpdateInfo::instance()
{
    static UpdateInfo info;
    return info;
}

void parseCheckUpdateReply(const QJsonObject &answer, const QString &failure)
{
    UpdateInfo &info = UpdateInfo::instance();
    info.failure = failure;
    info.ret = answer.value(QStringLiteral("ret")).toInt(0);
    info.entries = answer.value(QStringLiteral("data")).toArray().toVariantList();
    info.ready = true;
}

} // namespace qor_loader
