// The local link to the desktop client: one POST, one answer.

#include "submission.h"
#include "log_mask.h"

#include "plugin.h"
#include "plugin_logger.h"
#include "text_helpers.h"

#include "winsock_layer.h"

#include <json/json.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Reading stops at 64 KiB even if the answer is not yet complete.
const size_t kAnswerMax = 64 * 1024;
// This default applies when the ini value is absent, not a number, or not positive.
const int kDefaultAnswerTimeoutSeconds = 60;

// Each row of kAnswerCodes pairs a known client code with the string shown, the log level and the
// log text.
struct AnswerCode {
    int code;
    int stringId; // 0: the "err" text
    const char *level;
    const char *log;
};

// 10001 is the only code treated as accepted, and every other listed code is a refusal. A code not
// in the table shows nothing in HandleClientAnswer.
const AnswerCode kAnswerCodes[] = {
    {10001, 98, "INFO", "Submit successfully."},
    {10002, 54, "ERROR", "The client's current project is not a 3ds max render project, please set it up again!"},
    {10003, 46, "ERROR", "The client rendering version is not match!"},
    {10004, 47, "ERROR", "The current project is not an design sketch project!"},
    {10005, 48, "ERROR", "The scene file is not exist!"},
    {10006, 55, "ERROR", "he Analysis file is not exist!"},
    {10007, 56, "ERROR", "Parse the analysis file failed!"},
    {10008, 50, "ERROR", "The current submission of the scene suffix is wrong, please check for confirmation!"},
    {10009, 51, "ERROR", "The current submission scenario already exists, please do not repeat the submission!"},
    {10010, 0, "ERROR", nullptr},
    {11000, 52, "ERROR", "An internal error occurred. Please restart 3ds max and re-operate!"},
    {11010, 38, "ERROR", "Camera name can not have special characters, please modify and re-submit!"},
};

void show(HWND panel, const std::u16string &text, const std::u16string &caption)
{
    MessageBoxExW(panel, text.c_str(), caption.c_str(), MB_OK, BoxLanguage());
}

int answerTimeoutMs()
{
    const int seconds = std::atoi(WideToUtf8(ReadPluginIniValue(u"answer_timeout")).c_str());
    // For example, "30" gives 30000 ms, while an empty value, "abc" or "-5" give 60000 ms.
    return (seconds > 0 ? seconds : kDefaultAnswerTimeoutSeconds) * 1000;
}

// End of a complete JSON object starting at `start`, or npos.
size_t jsonObjectEnd(const std::string &data, size_t start)
{
    // Braces are counted only outside string literals, and backslash escapes are tracked so \"
    // does not end a string. In {"a":"}"} the brace inside the string is ignored and the result is
    // 9.
    int depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = start; i < data.size(); ++i) {
        const char c = data[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '{')
            ++depth;
        else if (c == '}' && --depth == 0)
            return i + 1;
    }
    return std::string::npos;
}

} // namespace

// Returns the length of a complete answer, or 0 while more bytes are needed. An HTTP reply with
// Content-Length is complete at header end + 4 + length; for example, a header ending at 100 with
// length 20 needs 124 bytes. Any other text is decided by its first balanced JSON object.
size_t CompleteAnswerLength(const std::string &data)
{
    const size_t headerEnd = data.find("\r\n\r\n");
    if (data.compare(0, 5, "HTTP/") == 0 && headerEnd != std::string::npos) {
        std::string head = data.substr(0, headerEnd);
        // The header copy is lowercased so that the Content-Length name matches in any letter
        // case.
        for (char &c : head)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) {
            // 17 is the length of "\r\ncontent-length:", and strtoul skips the blank after the
            // colon.
            const size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            return data.size() >= headerEnd + 4 + length ? headerEnd + 4 + length : 0;
        }
    }
    const size_t brace = data.find('{');
    if (brace == std::string::npos)
        return 0;
    const size_t end = jsonObjectEnd(data, brace);
    return end == std::string::npos ? 0 : end;
}

// Returns true only for listed codes other than 10001; an unknown code gives false.
bool ClientRefusedJob(int code)
{
    for (const AnswerCode &a : kAnswerCodes) {
        if (a.code == code)
            return code != 10001;
    }
    return false;
}

// Returns the client's answer code, or -1 on any socket or parse failure. delivered becomes true
// once the whole request is sent. afterAnswer runs exactly once on every path, always before any
// message box shows.
int PostToClient(const ClientConfig &config, const std::string &body, HWND panel, const std::function<void()> &afterAnswer,
                 bool *delivered)
{
    if (delivered)
        *delivered = false;
    PluginLogger http("qor_http", 2, 5, 0);
    const std::u16string failCaption = ResText(49);
    winsock::WSADATA data;
    // Each call pairs this startup with a WSACleanup on both return paths.
    winsock::WSAStartup(winsock::makeWord(2, 2), &data);
    std::string error;
    int result = -1;
    winsock::SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    if (s == winsock::INVALID_SOCKET) {
        error = "Create socket error, Error Code is: ";
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(config.port));
        inet_pton(AF_INET, WideToUtf8(config.ip).c_str(), &address.sin_addr);
        if (winsock::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            error = "connect error, Error Code is: ";
        } else {
            // Content-Length counts the body bytes, and Host is written as ip:port.
            const std::string request = "POST / HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Type: application/json;charset=utf-8\r\n"
                                        "User-Agent: A WinHTTP Program For Pellin Mill/1.0\r\nContent-Length: "
                                        + std::to_string(body.size()) + "\r\nHost: " + WideToUtf8(config.ip) + ":"
                                        + std::to_string(config.port) + "\r\n\r\n" + body;
            size_t sent = 0;
            // send may accept only part of the buffer, so the loop resends the rest. It stops on
            // an error or a zero return.
            while (sent < request.size()) {
                const int n = winsock::send(s, request.data() + sent, int(request.size() - sent), 0);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            if (sent < request.size()) {
                error = "send error send_size:" + std::to_string(sent) + " total_size:" + std::to_string(request.size())
                        + ", Error Code is: ";
            } else {
                if (delivered)
                    *delivered = true;
                // Read until the answer is complete, the client closes, the
                // limit is reached or the client stays silent too long.
                const winsock::DWORD timeout = winsock::DWORD(answerTimeoutMs());
                // SO_RCVTIMEO takes milliseconds as a DWORD, so a silent client ends the recv loop
                // after the timeout.
                winsock::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
                std::string answer;
                char buffer[4096];
                while (answer.size() < kAnswerMax && !CompleteAnswerLength(answer)) {
                    // Each read is capped so that answer never grows past kAnswerMax.
                    const int n = winsock::recv(s, buffer, int(std::min(sizeof buffer, kAnswerMax - answer.size())), 0);
                    if (n <= 0)
                        break;
                    answer.append(buffer, size_t(n));
                }
                // The error code is captured before afterAnswer runs, because that callback could
                // change the last error.
                const int receiveError = winsock::WSAGetLastError();
                if (afterAnswer)
                    afterAnswer();
                answer = answer.substr(0, std::strlen(answer.c_str())); // the text ends at a zero byte
                if (answer.empty()) {
                    show(panel, ResText(44), failCaption);
                    http.Write("receive error, Error Code is: " + std::to_string(receiveError), "ERROR");
                } else {
                    http.Write("tcp read data successfully.", "INFO");
                    // Anything before the first brace, such as HTTP headers, is dropped before
                    // parsing.
                    const size_t brace = answer.find('{');
                    if (brace == std::string::npos) {
                        show(panel, ResText(44), failCaption);
                        http.Write("find '{' failed.", "INFO");
                    } else {
                        result = HandleClientAnswer(answer.substr(brace), panel);
                    }
                }
                winsock::closesocket(s);
                winsock::WSACleanup();
                return result;
            }
        }
        winsock::closesocket(s);
    }
    // The error code is read before closesocket's effects are logged and before cleanup.
    const int code = winsock::WSAGetLastError();
    if (afterAnswer)
        afterAnswer(); // no answer will come: the wait box goes before the message
    show(panel, ResText(43), failCaption);
    http.Write(error + std::to_string(code), "ERROR");
    winsock::WSACleanup();
    return -1;
}

// Returns -1 with string 53 shown when the text is not a JSON object, ret is neither null nor an
// int, or err is present but not a string. A missing ret counts as 0, which matches no row, so
// nothing is shown and 0 is returned.
int HandleClientAnswer(const std::string &text, HWND panel)
{
    PluginLogger http("qor_http", 2, 5, 0);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const bool parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject();
    const Json::Value ret = parsed ? root["ret"] : Json::Value();
    if (!parsed || (!ret.isNull() && !ret.isInt()) || (root.isMember("err") && !root["err"].isString())) {
        show(panel, ResText(53), ResText(49));
        http.Write("Get response data failed: parse the data from client failed!", "ERROR");
        return -1;
    }
    const int code = ret.isNull() ? 0 : ret.asInt();
    for (const AnswerCode &a : kAnswerCodes) {
        if (a.code != code)
            continue;
        if (a.stringId == 0) {
            const std::string err = root["err"].asString();
            show(panel, Utf8ToWide(err), ResText(49));
            // The client's text: one line, whatever it holds, masked as a string of a JSON answer is.
            http.Write(EscapeControlChars(log_mask::ownText(err)), a.level);
        } else {
            // Success (10001) gets an empty caption, and every other code gets caption string 49.
            show(panel, ResText(a.stringId), code == 10001 ? std::u16string() : ResText(49));
            http.Write(a.log, a.level);
        }
    }
    return code;
}
