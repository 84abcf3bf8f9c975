/*
 * Builds the text of a GET request from a field map and parses a response head into status,
 * version, reason and fields. Both headerLines and requestText call addDefaults first, so they
 * change the map. A field keeps its first value unless it frames the body. parseResponseHead
 * treats the first line as the status line and classifies every later line through
 * answer_bounds::HeadFields.
 */
#include "HttpHeader.h"

#include "answer_bounds.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace {

std::string trimBlanks(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

CHttpHeader::~CHttpHeader() = default;

void CHttpHeader::addField(const std::string &name, const std::string &value)
{
    fields.emplace(name, value);
}

bool CHttpHeader::findField(const std::string &name, std::string *value) const
{
    auto it = fields.find(name);
    if (it == fields.end()) {
        // No exact key, so the first key in byte order wins: asking for "content-type" finds
        // "Content-Type" before "content-Type", since 'C' sorts below 'c'.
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
    // The defaults come after the caller's fields, so a caller's User-Agent is kept; lines then
    // follow the map's byte order, not the order of insertion.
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

bool CHttpHeader::parseResponseHead(const std::string &head)
{
    statusCode = 0;
    bool valid = true;
    std::string *lastValue = nullptr;
    answer_bounds::HeadFields fieldReader;
    size_t pos = 0;
    bool first = true;
    // The "<=" reads a last line with no newline; a head ending in '\n' yields one more empty
    // line, skipped below. An empty head fails the status line.
    while (pos <= head.size()) {
        size_t end = head.find('\n', pos);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first) {
            first = false;
            // Set before the status line is checked, so a refused head still leaves its first
            // eight bytes here.
            version = line.substr(0, 8);
            // "HTTP/1.1 200 reason": the code is exactly three digits.
            const size_t blank = line.find(' ');
            // For "HTTP/1.1 200 OK", blank is 8, digits stand at 9 to 11, line[12] is ' ', the
            // code is 200 and the reason is "OK"; "HTTP/1.1 2000" fails on line[12].
            const bool hasCode = blank != std::string::npos && line.size() >= blank + 4
                && std::isdigit(static_cast<unsigned char>(line[blank + 1]))
                && std::isdigit(static_cast<unsigned char>(line[blank + 2]))
                && std::isdigit(static_cast<unsigned char>(line[blank + 3]))
                && (line.size() == blank + 4 || line[blank + 4] == ' ');
            if (!hasCode || line.compare(0, 5, "HTTP/") != 0) {
                valid = false;
                // The other lines are still parsed, but the result stays false.
                continue;
            }
            statusCode = std::atoi(line.c_str() + blank + 1);
            reason = line.size() > blank + 5 ? line.substr(blank + 5) : std::string();
            continue;
        }
        if (line.empty())
            continue;
        std::string name;
        std::string value;
        switch (fieldReader.line(line.data(), line.size(), &name, &value)) {
        case answer_bounds::HeadFields::Kind::None:
            continue;
        case answer_bounds::HeadFields::Kind::Refused:
            // A folded line with no field before it, or a folded framing
            // field: read either way, a length in it would be one reader's
            // and not another's.
            valid = false;
            continue;
        case answer_bounds::HeadFields::Kind::Folded:
            // Appends to the value of the last field stored, reached through the pointer set
            // below.
            answer_bounds::joinFolded(*lastValue, value.data(), value.size());
            continue;
        case answer_bounds::HeadFields::Kind::Field:
            break;
        }
        // Every line of the body's framing counts: the lengths, and the
        // codings, are each read as one list.
        if (answer_bounds::isFramingField(name)) {
            std::string earlier;
            // With "Content-Length: 5" and then "content-length: 7", the stored "Content-Length"
            // becomes "5, 7" and no second key is added.
            if (findField(name, &earlier)) {
                for (auto& field : fields) {
                    if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
                        field.second = earlier + ", " + value;
                        lastValue = &field.second;
                    }
                }
                continue;
            }
        }
        addField(name, value);
        // Map nodes stay put when other keys are inserted, so this pointer stays valid while later
        // fields are added.
        lastValue = &fields[name];
    }
    return valid;
}
