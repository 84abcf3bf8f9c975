#include "HttpHeader.h"

#include <cstdlib>
#include <strings.h>

CHttpHeader::~CHttpHeader() = default;

void CHttpHeader::addField(const std::string &name, const std::string &value)
{
    fields.emplace(name, value);
}

bool CHttpHeader::findField(const std::string &name, std::string *value) const
{
    auto it = fields.find(name);
    if (it == fields.end()) {
        for (it = fields.begin(); it != fields.end(); ++it) {
            if (strcasecmp(it->first.c_str(), name.c_str()) == 0)
                break;
        }
    }
    if (it == fields.end())
        return false;
    *value = it->second;
    return true;
}

void CHttpHeader::addDefaults()
{
    addField("User-Agent",
             "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/80.0.4044.92 Safari/537.36");
    addField("Accept", "*/*");
    addField("Connection", "Keep-Alive");
    addField("Accept-Language", "zh-CN,zh;q=0.9");
}

std::string CHttpHeader::headerLines()
{
    addDefaults();
    std::string lines;
    for (const auto &field : fields)
        lines += field.first + ": " + field.second + "\r\n";
    return lines;
}

std::string CHttpHeader::requestText()
{
    if (version.empty())
        version = "HTTP/1.1";
    const std::string lines = headerLines();
    return "GET " + path + " " + version + "\r\n" + lines + "\r\n";
}

void CHttpHeader::parseResponseHead(const std::string &head)
{
    size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        if (first) {
            first = false;
            version = line.substr(0, 8);
            const size_t blank = line.find(' ');
            const size_t second = blank == std::string::npos ? blank : line.find(' ', blank + 1);
            statusCode = blank == std::string::npos ? 0 : std::atoi(line.c_str() + blank + 1);
            reason = second == std::string::npos ? std::string() : line.substr(second + 1);
            continue;
        }
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            addField(line.substr(0, colon), line.substr(colon + 2));
    }
}
