/*
 * Forwards a log line, tagged with the instance's logger id, through sigWriteLog; dropped without
 * an instance.
 */
#include "qor_httplog.h"

#include "qor_http.h"

namespace qor_httplog {

void write(int level, const QString& text, const wchar_t* fileName, int line)
{
    if (qor_http* http = qor_http::getInstance())
        emit http->sigWriteLog(http->getLoggerId(), level, text, fileName, line);
}

}  // namespace qor_httplog
