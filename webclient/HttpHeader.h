#pragma once

#include <map>
#include <string>

// The header record of a transport object: the request headers added by the
// caller and the defaults, and for the socket transport the request path and
// the fields of a parsed response head.
class CHttpHeader
{
public:
    virtual ~CHttpHeader();

    // Adds name -> value unless the name is present (the first value stays).
    void addField(const std::string &name, const std::string &value);
    // Value of a parsed response header: the exact name first, else the first
    // name equal to it without regard to case.
    bool findField(const std::string &name, std::string *value) const;
    // User-Agent, Accept, Connection and Accept-Language, each unless present.
    void addDefaults();
    // Defaults added, then "name: value\r\n" per field in the map's order.
    std::string headerLines();
    // Defaults added; "GET <path> <version>\r\n", the header lines, "\r\n".
    std::string requestText();
    // Parses a response head (without its terminating empty line) into the
    // status, version, reason and fields. Lines may end in CR LF or LF alone;
    // blanks around a value do not count; the values of every
    // Content-Length, and of every Transfer-Encoding, line are joined with
    // ", " under the first such name; lines are fields by the one rule of
    // every reader (answer_bounds::HeadFields). False when the status line
    // has no three-digit code, or that rule refuses the head (a folded line
    // with no field before it, a folded Content-Length or Transfer-Encoding).
    bool parseResponseHead(const std::string &head);

    int statusCode = 0;
    std::string version;
    std::string reason;
    std::string path;
    std::map<std::string, std::string> fields; // byte order, case-sensitive
};
