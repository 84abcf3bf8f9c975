#include "log_mask.h"

#include "text_bytes.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace log_mask {

namespace {

using text_bytes::hexValue;
using text_bytes::utf8Length;

// A name names a secret when one of its words (split at every other
// character than a letter or digit, and between camelCase words: "newPassword",
// "x-auth-token", "APIKey"), or all of them run together ("api_key"), is one
// of these, compared without case.
constexpr std::string_view kSecretWords[] = {
    "password", "passwd", "pwd", "pass", "passphrase", "passcode", "secret", "token", "auth",
    "authorization", "credential", "credentials", "cookie", "sessionid", "sessid", "jsessionid", "phpsessid",
    "signature", "sig",
};
// Words that name a secret also at the end of one part ("ftppassword",
// "apptoken", "userpwd", "ftppass", "xamzsignature", "mysessionid").
constexpr std::string_view kSecretEndings[] = {"password", "passwd", "pwd", "pass", "secret", "token", "credential",
                                      "credentials", "signature", "sessionid", "sessid"};
// "key" and "id" are secrets only after one of these ("api_key", "accessKey",
// "privatekey", "session_id"); an "appKey", a "taskKey" or a "jobId" is none.
constexpr std::string_view kKeyOwners[] = {"api", "access", "private", "secret", "session", "signing", "encryption", "master"};
// Names whose value is a header's whole value, which may hold its own
// blanks ("Authorization: Bearer ...", "Cookie: a=1; sid=..."): masked to
// the end of its line.
constexpr std::string_view kHeaderWords[] = {"authorization", "cookie", "cookies"};

// Names whose value is known to be harmless: ids, codes, states, sizes,
// times and counts. A name is one when it is one of kHarmlessJoined, or when
// every word of it is known ("jobId", "frame_count", "status_code",
// "create_time") and its last word is one of kHarmlessWords: a word that is
// on neither list ("email_code", "pin_code", "2fa_code", "session_id",
// "client_id") makes the whole name unknown, whatever it ends in.
constexpr std::string_view kHarmlessWords[] = {"id", "ids", "uid", "uuid", "ret", "code", "errcode", "errno", "status",
                                      "state", "size", "length", "bytes", "count", "num", "total", "time", "date",
                                      "timestamp", "progress", "percent", "type", "version", "page", "index"};
// Words that say whose id, code, state, size, time or count it is, and hold
// nothing of their own. A client's id is a peer's text like any other (a
// machine names itself): "client" is none of these.
constexpr std::string_view kHarmlessQualifiers[] = {
    "job",    "jobs",   "task",     "tasks",  "frame",  "frames", "file",  "files", "scene",  "subcenter",
    "center", "project", "tag",     "pool",   "user",   "app",    "layer", "camera", "render", "output",
    "req",    "request", "response", "http",  "err",    "error",  "create", "update", "start", "end",
    "finish", "last",   "modify",   "upload", "download", "protocol", "max", "min",  "lower",  "upper",
    "parent", "sub",    "retry",    "done",   "fail",   "failed", "wait",  "queue", "current"};
// Names known whole, their words run together ("jobid", "X-Amz-Date").
constexpr std::string_view kHarmlessJoined[] = {"jobid", "taskid", "frameid", "fileid", "sceneid", "subcenterid",
                                       "projectid", "userid", "tagid", "retcode", "filesize", "filecount",
                                       "framecount", "jobcount", "jobtype", "createtime", "updatetime", "starttime",
                                       "endtime", "appversion", "xamzdate"};

// Arrays and objects inside each other; deeper is no JSON we log.
constexpr int kMaxNesting = 64;
// Our own texts: JSON texts inside strings of JSON texts are walked this
// deep, and percent-encoding is undone once: every text is read a bounded
// number of times.
constexpr int kMaxOwnDepth = 3;
// A harmless value, a member name: shown up to this size.
constexpr std::size_t kMaxShownBytes = 64;

// The error texts of Qt and of the FTP engine that carry a peer's words:
// the words follow `before` (after `open`, when given) up to the last
// `after` (when given and found), else to the end of the text. An FTP
// reply's code is no secret and stays.
struct PeerPart {
    const char* before;
    const char* open;
    const char* after;
    bool replyCode;
};
const PeerPart kPeerParts[] = {
    {"server replied: ", nullptr, nullptr, false},   // QNetworkReply: the reason phrase
    {"Invalid statusline in response: ", nullptr, ".", false},   // QWebSocket's handshake
    {"Malformed header in response: ", nullptr, ".", false},
    {"Accept-Key received from server ", nullptr, " does not match the client key", false},
    {"Server requests a version that we don't support: ", nullptr, ".", false},
    {"Unhandled http status code: ", " (", ").", false},
    {" failed:\n", nullptr, nullptr, true},   // QFtp: a command's failure, the server's reply
    {"No data port in the server's reply: ", nullptr, nullptr, true},
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool isLower(char c)
{
    return c >= 'a' && c <= 'z';
}

bool isAlnum(char c)
{
    return isDigit(c) || isUpper(c) || isLower(c);
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// A JSON string of s: quotes, backslashes and control characters escaped,
// bytes that are no UTF-8 as U+FFFD.
void appendQuoted(std::string& out, std::string_view s)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c >= 0x80) {
            const std::size_t n = utf8Length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
                continue;
            }
            out.append(s.substr(i, n));
            i += n;
            continue;
        } else {
            out += char(c);
        }
        ++i;
    }
    out += '"';
}

std::string quoted(std::string_view s)
{
    std::string out;
    appendQuoted(out, s);
    return out;
}

// %XX decoded (and "+" as a blank in forms); other bytes as they are.
std::string percentDecoded(std::string_view s, bool plusIsBlank)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (plusIsBlank && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

bool hasPercentEscape(std::string_view s)
{
    for (std::size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == '%' && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0)
            return true;
    return false;
}

// Where the scheme before the "://" at `at` begins (its letters, digits,
// "+", "." and "-"), not before `from`.
std::size_t schemeStart(std::string_view s, std::size_t at, std::size_t from)
{
    std::size_t begin = at;
    while (begin > from && (isAlnum(s[begin - 1]) || s[begin - 1] == '+' || s[begin - 1] == '.' || s[begin - 1] == '-'))
        --begin;
    return begin;
}

// The kind of a text that is logged by its length: one pass.
const char* kindOf(std::string_view s, const char* jsonKind)
{
    const std::string_view t = trimmed(s);
    if (!t.empty() && (t.front() == '{' || t.front() == '['))
        return jsonKind;
    if (!t.empty() && t.front() == '<')
        return "HTML or XML";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return "binary";
        const std::size_t n = utf8Length(s, i);
        if (n == 0)
            return "binary";
        i += n;
    }
    const std::size_t scheme = t.find("://");
    if (scheme != std::string_view::npos && scheme > 0 && schemeStart(t, scheme, 0) == 0)
        return "URL";
    return "text";
}

std::string lengthAndKind(std::size_t size, const char* kind)
{
    return "[" + std::to_string(size) + " bytes of " + kind + "]";
}

// A value shown under a harmless name: short, and of characters that can
// neither forge a line nor carry a link or a pair.
bool isPlainValue(std::string_view s)
{
    if (s.size() > kMaxShownBytes || s.find("//") != std::string_view::npos)
        return false;
    for (const char c : s)
        if (!isAlnum(c) && std::string_view(" ._:+-/,").find(c) == std::string_view::npos)
            return false;
    return true;
}

// A member or pair name shown as it is.
bool isPlainName(std::string_view s)
{
    if (s.empty() || s.size() > kMaxShownBytes)
        return false;
    for (const char c : s)
        if (!isAlnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

// A name's words, in lower case, each handed to `visit` (which returns
// false to stop): split at every character that is no ASCII letter or
// digit; with `camel` also between letters and digits, before a capital
// after a small letter ("newPassword") and before the last capital of a run
// followed by a small letter ("APIKey"). One pass, one buffer.
template <typename Visit>
void forEachPart(std::string_view name, bool camel, Visit visit)
{
    std::string part;
    bool going = true;
    const auto flush = [&] {
        if (!part.empty() && going)
            going = visit(part);
        part.clear();
    };
    for (std::size_t i = 0; i < name.size() && going; ++i) {
        const char c = name[i];
        if (!isAlnum(c)) {
            flush();
            continue;
        }
        if (camel && !part.empty()) {
            const char before = name[i - 1];
            if (isDigit(c) != isDigit(before) || (isUpper(c) && isLower(before))
                || (isUpper(c) && isUpper(before) && i + 1 < name.size() && isLower(name[i + 1])))
                flush();
        }
        part += lower(c);
    }
    flush();
}

template <std::size_t N>
bool isOneOf(std::string_view word, const std::string_view (&words)[N])
{
    for (const std::string_view w : words)
        if (word.size() == w.size() && word == w)
            return true;
    return false;
}

// One word of a name, or a name's words run together.
bool isSecretWord(std::string_view word)
{
    if (word.size() < 3)
        return false;   // no secret's word is shorter
    if (isOneOf(word, kSecretWords))
        return true;
    for (const std::string_view ending : kSecretEndings)
        if (word.size() > ending.size() && word.back() == ending.back()
            && word.substr(word.size() - ending.size()) == ending)
            return true;
    // "apikey", and run together with what comes before and after:
    // "xapikey", "secretaccesskey", "accesskeyid".
    std::string_view keyed = word;
    if (keyed.size() > 5 && keyed.substr(keyed.size() - 2) == "id")
        keyed.remove_suffix(2);
    if (keyed.size() > 3 && keyed.substr(keyed.size() - 3) == "key") {
        keyed.remove_suffix(3);
        for (const std::string_view owner : kKeyOwners)
            if (keyed.size() >= owner.size() && keyed.substr(keyed.size() - owner.size()) == owner)
                return true;
    }
    return false;
}

// A secret's word that stands whole: no ending of a longer word ("compass",
// "overpass"). Run-together names of the long words ("ftppassword",
// "accesstoken") and of a key ("xapikey") still count.
bool isWholeSecretWord(std::string_view word)
{
    if (!isSecretWord(word))
        return false;
    if (isOneOf(word, kSecretWords))
        return true;
    for (const std::string_view shortWord : {std::string_view("pass"), std::string_view("pwd")})
        if (word.size() > shortWord.size() && word.substr(word.size() - shortWord.size()) == shortWord)
            return false;
    return true;
}

bool isHeaderName(std::string_view name)
{
    bool header = false;
    forEachPart(name, true, [&](const std::string& part) { return !(header = isOneOf(part, kHeaderWords)); });
    return header;
}

bool isSecretNameOf(std::string_view name, bool (*secretWord)(std::string_view));

// The file types this system handles (scenes and their parts, images,
// documents, archives, media), compared without case: a name without a
// folder that ends in one is a file's before a ":". No type that also ends
// a key ("key", "old", "bak", "1").
constexpr std::string_view kFileTypes[] = {
    "max", "fbx", "obj", "abc", "mtl", "ms", "mse", "mcr", "vrmesh", "vrscene", "vrmap", "vrlmap", "ies", "c4d",
    "mb", "ma", "blend", "skp", "3ds", "dwg", "png", "jpg", "jpeg", "tga", "tif", "tiff", "exr", "hdr", "hdri",
    "bmp", "gif", "psd", "dds", "webp", "txt", "log", "json", "xml", "csv", "pdf", "zip", "7z", "rar", "gz", "tar",
    "mp4", "avi", "mov"};

bool hasFileType(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    std::string type(name.substr(dot + 1));
    for (char& c : type)
        c = lower(c);
    return isOneOf(type, kFileTypes);
}

// The name before a ":" is a pair's key ("password: x", "X-Api-Key: x") or,
// as a line names a file before its reason, a file's name. A path (it holds
// "/" or "\") is a file's unless its last part, the only one that counts,
// has no extension and a secret's word stands whole in it: "maps/
// signature.png" and "scenes/overpass" keep their reason, "dir/password" is
// a key. A name without a folder is a key, whose value is masked as any
// pair's ("password.old", "token.1", "db.password", "ftppass"), unless it
// ends in a file type this system handles ("pass.pdf"): in doubt, masked.
// `pathPart`: the name is already the last part of a path.
bool isSecretKeyBeforeColon(std::string_view name, bool pathPart = false)
{
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
        pathPart = true;
    }
    if (!pathPart)
        return !hasFileType(name) && isSecretNameOf(name, isSecretWord);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()
        && !isSecretNameOf(name.substr(dot + 1), isSecretWord))
        return false;
    return isSecretNameOf(name, isWholeSecretWord);
}

}  // namespace

bool isSecretName(std::string_view name)
{
    return isSecretNameOf(name, isSecretWord);
}

namespace {

bool isSecretNameOf(std::string_view name, bool (*secretWord)(std::string_view))
{
    // Split at camelCase ("authType") and not ("aPi_KeY", "appTokEn" in any
    // case), and all run together ("api_key"); a run longer than any secret
    // name is not kept whole, only its end.
    constexpr std::size_t kKeptRun = 64;
    bool secret = false;
    std::string all;
    for (const bool camel : {true, false}) {
        std::string before;
        forEachPart(name, camel, [&](const std::string& part) {
            secret = secretWord(part)
                || (isOneOf(before, kKeyOwners) && (part == "key" || (part == "id" && before == "session")));
            before = part;
            if (!camel) {
                all += part;
                if (all.size() > 2 * kKeptRun)
                    all.erase(0, all.size() - kKeptRun);
            }
            return !secret;
        });
        if (secret)
            return true;
    }
    return secretWord(all);
}

}  // namespace

bool isHarmlessName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxShownBytes || isSecretName(name))
        return false;
    bool known = true;
    std::string last;
    std::string all;
    forEachPart(name, true, [&](const std::string& part) {
        known = known && (isOneOf(part, kHarmlessWords) || isOneOf(part, kHarmlessQualifiers));
        last = part;
        all += part;
        return true;
    });
    return isOneOf(all, kHarmlessJoined) || (known && isOneOf(last, kHarmlessWords));
}

std::string peerValue(std::string_view name, std::string_view value)
{
    if (isSecretName(name))
        return kMasked;
    if (isHarmlessName(name) && isPlainValue(value))
        return std::string(value);
    return lengthAndKind(value.size(), kindOf(value, "JSON"));
}

std::string peerWords(std::string_view words)
{
    if (words.empty())
        return "[nothing]";
    return lengthAndKind(words.size(), kindOf(words, "unreadable JSON"));
}

namespace {

struct Carry;
std::string maskText(std::string_view s, int depth, bool mayDecode, Carry* carry = nullptr);

// One JSON object or array, walked as it is read and written again
// compactly, the walk stopping once the output passes `cap` (what was
// written is masked; the rest is not read). A secret name's value (of any
// type) is "***" in both modes.
// - A peer's text: a value, of any type but true, false and null, is written
//   only under a harmless name and when it is plain (isPlainValue); every
//   other value, a member name that is not plain, is written by its length
//   and kind. No string is read further.
// - A text of ours: every string (member names too) masked as a text of ours.
class Walker {
public:
    enum class Mode { Peer, Own };

    Walker(std::string_view in, Mode mode, int depth, bool mayDecode, std::size_t cap)
        : m_in(in), m_mode(mode), m_depth(depth), m_mayDecode(mayDecode), m_cap(cap)
    {
    }

    // Whether the text is one JSON object or array, or with `orString` also
    // a string (as far as it was read).
    bool run(bool orString = false)
    {
        skipSpace();
        if (m_pos >= m_in.size()
            || (m_in[m_pos] != '{' && m_in[m_pos] != '[' && (!orString || m_in[m_pos] != '"')))
            return false;
        if (!value(0, false))
            return false;
        if (m_full)
            return true;
        skipSpace();
        return m_pos == m_in.size();
    }

    std::string& out() { return m_out; }
    // Whether the walk stopped at the cap.
    bool full() const { return m_full; }

private:
    void skipSpace()
    {
        while (m_pos < m_in.size()
               && (m_in[m_pos] == ' ' || m_in[m_pos] == '\t' || m_in[m_pos] == '\n' || m_in[m_pos] == '\r'))
            ++m_pos;
    }

    bool take(char c)
    {
        skipSpace();
        if (m_pos >= m_in.size() || m_in[m_pos] != c)
            return false;
        ++m_pos;
        return true;
    }

    void emit(std::string_view s)
    {
        if (m_silent > 0)
            return;
        m_out.append(s);
        if (m_out.size() > m_cap)
            m_full = true;
    }

    // harmless: the value stands under a harmless name (an array's values
    // under the array's).
    bool value(int nesting, bool harmless)
    {
        skipSpace();
        if (m_pos >= m_in.size())
            return false;
        switch (m_in[m_pos]) {
        case '{': return container(nesting + 1, '}', harmless);
        case '[': return container(nesting + 1, ']', harmless);
        case '"': {
            std::string text;
            if (!string(&text))
                return false;
            if (m_silent > 0)
                return true;
            if (m_mode == Mode::Own)
                emit(quoted(maskText(text, m_depth, m_mayDecode)));
            else if (harmless && isPlainValue(text))
                emit(quoted(text));
            else
                emit(quoted(lengthAndKind(text.size(), kindOf(text, "JSON"))));
            return true;
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number(harmless);
        }
    }

    // An object or an array: members or values split by commas.
    bool container(int nesting, char close, bool harmless)
    {
        if (nesting > kMaxNesting)
            return false;
        emit(m_in.substr(m_pos++, 1));
        skipSpace();
        const std::string_view end(&close, 1);
        if (m_pos < m_in.size() && m_in[m_pos] == close) {
            ++m_pos;
            emit(end);
            return true;
        }
        for (;;) {
            if (!(close == '}' ? member(nesting) : value(nesting, harmless)))
                return false;
            if (m_full)
                return true;
            if (take(',')) {
                emit(",");
                continue;
            }
            if (!take(close))
                return false;
            emit(end);
            return true;
        }
    }

    bool member(int nesting)
    {
        skipSpace();
        std::string name;
        if (m_pos >= m_in.size() || m_in[m_pos] != '"' || !string(&name) || !take(':'))
            return false;
        if (m_silent == 0) {
            // A name is a peer's string as a value is.
            std::string written = m_mode == Mode::Own ? quoted(maskText(name, m_depth, m_mayDecode))
                : isPlainName(name)                   ? quoted(name)
                                                      : quoted(lengthAndKind(name.size(), kindOf(name, "JSON")));
            written += ':';
            emit(written);
        }
        if (!isSecretName(name))
            return value(nesting, m_mode == Mode::Peer && isHarmlessName(name));
        // Read, never written: a secret of any type.
        ++m_silent;
        const bool ok = value(nesting, false);
        --m_silent;
        emit("\"***\"");
        return ok;
    }

    // A string at m_pos, its escapes undone into *text.
    bool string(std::string* text)
    {
        ++m_pos;   // the opening quote
        for (;;) {
            // A run without quote, backslash or control character in one go.
            std::size_t run = m_pos;
            while (run < m_in.size() && m_in[run] != '"' && m_in[run] != '\\'
                   && static_cast<unsigned char>(m_in[run]) >= 0x20)
                ++run;
            text->append(m_in.substr(m_pos, run - m_pos));
            m_pos = run;
            if (m_pos >= m_in.size())
                return false;
            const char c = m_in[m_pos++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                *text += c;
                continue;
            }
            if (m_pos >= m_in.size())
                return false;
            const char e = m_in[m_pos++];
            switch (e) {
            case '"': *text += '"'; break;
            case '\\': *text += '\\'; break;
            case '/': *text += '/'; break;
            case 'b': *text += '\b'; break;
            case 'f': *text += '\f'; break;
            case 'n': *text += '\n'; break;
            case 'r': *text += '\r'; break;
            case 't': *text += '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(&cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF && m_pos + 1 < m_in.size() && m_in[m_pos] == '\\'
                    && m_in[m_pos + 1] == 'u') {
                    const std::size_t back = m_pos;
                    m_pos += 2;
                    std::uint32_t low = 0;
                    if (!hex4(&low))
                        return false;
                    if (low >= 0xDC00 && low <= 0xDFFF)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    else
                        m_pos = back;   // a lone high half; the next escape stands alone
                }
                appendUtf8(*text, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
                break;
            }
            default: return false;
            }
        }
    }

    bool hex4(std::uint32_t* cp)
    {
        if (m_pos + 4 > m_in.size())
            return false;
        for (int k = 0; k < 4; ++k) {
            const int v = hexValue(m_in[m_pos++]);
            if (v < 0)
                return false;
            *cp = (*cp << 4) | std::uint32_t(v);
        }
        return true;
    }

    bool digits()
    {
        const std::size_t start = m_pos;
        while (m_pos < m_in.size() && isDigit(m_in[m_pos]))
            ++m_pos;
        return m_pos > start;
    }

    // Written as it came (an id keeps every digit), where it is written.
    bool number(bool harmless)
    {
        const std::size_t start = m_pos;
        if (m_in[m_pos] == '-')
            ++m_pos;
        if (m_pos < m_in.size() && m_in[m_pos] == '0')
            ++m_pos;
        else if (!digits())
            return false;
        if (m_pos < m_in.size() && m_in[m_pos] == '.') {
            ++m_pos;
            if (!digits())
                return false;
        }
        if (m_pos < m_in.size() && (m_in[m_pos] == 'e' || m_in[m_pos] == 'E')) {
            ++m_pos;
            if (m_pos < m_in.size() && (m_in[m_pos] == '+' || m_in[m_pos] == '-'))
                ++m_pos;
            if (!digits())
                return false;
        }
        const std::string_view text = m_in.substr(start, m_pos - start);
        if (m_mode == Mode::Own || (harmless && text.size() <= kMaxShownBytes))
            emit(text);
        else
            emit(quoted(lengthAndKind(text.size(), "number")));
        return true;
    }

    bool literal(std::string_view word)
    {
        if (m_in.substr(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        emit(word);
        return true;
    }

    std::string_view m_in;
    std::size_t m_pos = 0;
    Mode m_mode;
    int m_depth;
    bool m_mayDecode;
    std::size_t m_cap;
    std::string m_out;
    int m_silent = 0;
    bool m_full = false;
};

// A name as it stands in a text that is no whole JSON text: quotes,
// backslashes and the brackets before it dropped ("{\"token\"" is "token").
std::string_view bareName(std::string_view name)
{
    const std::size_t begin = name.find_first_not_of("{[,\"'\\");
    if (begin == std::string_view::npos)
        return std::string_view();
    const std::size_t end = name.find_last_not_of("\"'\\");
    return name.substr(begin, end + 1 - begin);
}

// The query and fragment of a URL (from its "?" or "#" on): pairs split by
// "&" and ";", whose values are shown only under harmless names (a link a
// peer wrote carries its signature there).
std::string maskQuery(std::string_view query)
{
    std::string out;
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find_first_of("?#&;", start + 1);
        if (end == std::string_view::npos)
            end = query.size();
        out += query[start];   // the separator
        const std::string_view segment = query.substr(start + 1, end - start - 1);
        start = end;
        const std::size_t equals = segment.find('=');
        if (equals == std::string_view::npos) {
            const std::string value = percentDecoded(segment, true);
            out += isPlainValue(value) ? std::string(segment) : lengthAndKind(value.size(), kindOf(value, "JSON"));
            continue;
        }
        const std::string_view rawName = segment.substr(0, equals);
        const std::string name = percentDecoded(rawName, true);
        const std::string value = percentDecoded(segment.substr(equals + 1), true);
        out += isPlainName(name) ? std::string(rawName) : lengthAndKind(name.size(), "text");
        out += '=';
        if (value.empty())
            continue;
        if (isSecretName(name))
            out += kMasked;
        else if (isHarmlessName(name) && isPlainValue(value))
            out.append(segment.substr(equals + 1));
        else
            out += lengthAndKind(value.size(), kindOf(value, "JSON"));
    }
    return out;
}

// A URL and what follows it in its word: user information ("user:pw@", up
// to the last "@" before the path) masked, the path as it is (a URL in it
// masked in turn), the query and fragment by maskQuery. The query's start is
// found once: every URL in the path ends at it, so a word of many URLs
// ("a://b/a://b/...") is read a bounded number of times.
std::string maskUrl(std::string_view url)
{
    std::string out;
    out.reserve(url.size());
    std::size_t pathEnd = url.find_first_of("?#");
    if (pathEnd == std::string_view::npos)
        pathEnd = url.size();
    std::size_t at = 0;
    for (;;) {
        const std::size_t scheme = url.find("://", at);
        const std::size_t authority = scheme + 3;
        std::size_t end = url.find_first_of("/?#", authority);
        if (end == std::string_view::npos)
            end = url.size();
        const std::size_t last = url.substr(authority, end - authority).rfind('@');
        out.append(url.substr(at, authority - at));
        if (last != std::string_view::npos) {
            out += kMasked;
            out.append(url.substr(authority + last, end - authority - last));
        } else {
            out.append(url.substr(authority, end - authority));
        }
        at = end;
        const std::size_t inner = url.find("://", at);
        if (inner != std::string_view::npos && inner < pathEnd) {
            // Another URL in the path: up to its scheme as it is.
            const std::size_t begin = schemeStart(url, inner, at);
            out.append(url.substr(at, begin - at));
            at = begin;
            continue;
        }
        out.append(url.substr(at, pathEnd - at));
        out += maskQuery(url.substr(pathEnd));
        return out;
    }
}

// What a word leaves to mask in the words after it.
enum class Next {
    Nothing,
    Word,        // "password:" ended the word: its value is the next one
    Line,        // a header's value is the rest of its line
    RestOfLine,  // ... whose mask is written
};

// What a line leaves open for the next: a key that ended its line
// ("password:" LF "X") has its value on the next one, a header's rest of
// line ends with it.
struct Carry {
    Next next = Next::Nothing;
    bool afterName = false;   // a secret's name alone ("password" LF "= X")
    bool maskNext = false;    // nameText's own: a path part ended in "password:"

    void lineBreak()
    {
        if (next == Next::RestOfLine)
            next = Next::Nothing;
    }
};

// "name=value" and "name:value" pairs of a token split by "&", ";", "?"
// and ",": the value of a secret name masked up to the next "&" or ";" (a
// header's up to the end of its line); another value that, decoded once,
// holds something to mask is written decoded and masked. *next says what
// the token leaves open: a secret name and its separator at its end
// ("password:"), or a header.
std::string maskPairs(std::string_view token, int depth, bool mayDecode, Next* next)
{
    std::string out;
    std::size_t start = 0;
    *next = Next::Nothing;
    while (start <= token.size()) {
        std::size_t end = token.find_first_of("&;?,", start);
        if (end == std::string_view::npos)
            end = token.size();
        const std::string_view segment = token.substr(start, end - start);
        std::size_t separator = segment.find('=');
        if (separator == std::string_view::npos)
            separator = segment.find(':');
        if (separator == std::string_view::npos || separator == 0) {
            out.append(segment);
        } else {
            const std::string_view name = segment.substr(0, separator);
            const std::string decodedName = percentDecoded(name, true);
            const std::string_view plainName = bareName(decodedName);
            out.append(segment.substr(0, separator + 1));
            if (segment[separator] == ':' ? isSecretKeyBeforeColon(plainName) : isSecretName(plainName)) {
                const bool header = isHeaderName(plainName);
                const std::size_t valueStart = start + separator + 1;
                end = header ? token.size() : std::min(token.find_first_of("&;", valueStart), token.size());
                if (end > valueStart)
                    out += kMasked;
                if (header)
                    *next = end > valueStart ? Next::RestOfLine : Next::Line;
                else if (end == valueStart && end == token.size())
                    *next = Next::Word;
            } else {
                // Only a value that decodes to something else is looked into,
                // once: a form value is a value, not pairs of its own.
                const std::string_view value = segment.substr(separator + 1);
                std::string masked;
                if (mayDecode && depth < kMaxOwnDepth) {
                    const std::string decoded = percentDecoded(value, true);
                    if (decoded != value) {
                        masked = maskText(decoded, depth + 1, false);
                        if (masked == decoded)
                            masked.clear();
                    }
                }
                if (masked.empty())
                    out.append(value);
                else
                    out += masked;
            }
        }
        if (end == token.size())
            break;
        out += token[end];
        start = end + 1;
    }
    return out;
}

// One blank-free word of a text of ours: URLs (from the scheme on, to the
// word's end) by maskUrl, what stands before by maskPairs.
std::string maskWord(std::string_view word, int depth, bool mayDecode, Next* next)
{
    const std::size_t scheme = word.find("://");
    if (scheme == std::string_view::npos)
        return maskPairs(word, depth, mayDecode, next);
    const std::size_t begin = schemeStart(word, scheme, 0);
    std::string out = maskPairs(word.substr(0, begin), depth, mayDecode, next);
    if (*next == Next::Word) {
        // "password=ftp://...": the URL is the secret's value.
        *next = Next::Nothing;
        return out + kMasked;
    }
    if (*next != Next::Nothing)
        return out;   // a header's value: masked with the rest of its line
    return out + maskUrl(word.substr(begin));
}

// Whether a word is a secret's name and its separator ("Authorization:",
// "token="): another pair's key, never the value of the one before it.
bool opensPair(std::string_view word)
{
    if (word.size() < 2 || (word.back() != ':' && word.back() != '='))
        return false;
    const std::string_view name = bareName(word.substr(0, word.size() - 1));
    return word.back() == ':' ? isSecretKeyBeforeColon(name) : isSecretName(name);
}

// A text of ours: a JSON text that is all of it is walked; otherwise each
// blank-separated word is masked (URLs, pairs), and a word whose
// percent-decoded form holds something to mask is written so (once: a
// decoded text is not decoded again).
std::string maskText(std::string_view s, int depth, bool mayDecode, Carry* carry)
{
    Carry own;
    Carry& state = carry ? *carry : own;
    // A JSON text in a string: an object, an array or a string of its own.
    const std::string_view t = trimmed(s);
    if (depth < kMaxOwnDepth && !t.empty() && (t.front() == '{' || t.front() == '[' || t.front() == '"')) {
        Walker walker(t, Walker::Mode::Own, depth + 1, mayDecode, std::numeric_limits<std::size_t>::max());
        if (walker.run(true)) {
            state = Carry();
            return std::move(walker.out());
        }
    }
    std::string out;
    out.reserve(s.size());
    Next& next = state.next;
    // The last word was a secret name alone ("password = ...").
    bool& afterName = state.afterName;
    std::size_t i = 0;
    while (i < s.size()) {
        if (isSpace(s[i])) {
            if (s[i] == '\n' || s[i] == '\r') {
                // A key's value may be on the next line; a header's rest of
                // line ends here.
                state.lineBreak();
            } else if (next == Next::RestOfLine) {
                ++i;
                continue;
            }
            out += s[i++];
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && !isSpace(s[end]))
            ++end;
        const std::string_view word = s.substr(i, end - i);
        i = end;
        if (next == Next::RestOfLine)
            continue;
        if (next != Next::Nothing && !opensPair(word)) {
            out += kMasked;
            next = next == Next::Line ? Next::RestOfLine : Next::Nothing;
            continue;
        }
        if (afterName && (word.front() == '=' || word.front() == ':')) {
            afterName = false;
            out += word.front();
            if (word.size() == 1)
                next = Next::Word;
            else
                out += kMasked;
            continue;
        }
        std::string masked = maskWord(word, depth, mayDecode, &next);
        afterName = next == Next::Nothing && word.size() <= kMaxShownBytes && masked == word
            && isSecretName(bareName(word));
        if (next == Next::Nothing && masked == word && mayDecode && depth < kMaxOwnDepth && hasPercentEscape(word)) {
            const std::string decoded = percentDecoded(word, false);
            const std::string decodedMasked = maskText(decoded, depth + 1, false);
            if (decodedMasked != decoded)
                masked = decodedMasked;
        }
        out += masked;
    }
    return out;
}

// The text split into own parts and a peer's words: the given words, and
// the peer's parts of Qt's error texts.
struct Part {
    std::string text;
    bool peer;
};

void splitWords(std::vector<Part>& parts, const std::string& word)
{
    if (word.empty())
        return;
    std::vector<Part> next;
    for (Part& part : parts) {
        if (part.peer) {
            next.push_back(std::move(part));
            continue;
        }
        std::size_t at = 0;
        for (std::size_t found; (found = part.text.find(word, at)) != std::string::npos; at = found + word.size()) {
            next.push_back({part.text.substr(at, found - at), false});
            next.push_back({word, true});
        }
        next.push_back({part.text.substr(at), false});
    }
    parts.swap(next);
}

bool isReplyCode(std::string_view s)
{
    return s.size() == 4 && s[0] >= '1' && s[0] <= '6' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9'
        && (s[3] == ' ' || s[3] == '-');
}

void splitKnownParts(std::vector<Part>& parts)
{
    std::vector<Part> next;
    for (Part& part : parts) {
        if (part.peer) {
            next.push_back(std::move(part));
            continue;
        }
        std::size_t begin = std::string::npos;
        std::size_t end = std::string::npos;
        for (const PeerPart& form : kPeerParts) {
            const std::size_t at = part.text.find(form.before);
            if (at == std::string::npos)
                continue;
            begin = at + std::char_traits<char>::length(form.before);
            if (form.replyCode && begin + 4 <= part.text.size() && isReplyCode(part.text.substr(begin, 4)))
                begin += 4;
            if (form.open) {
                const std::size_t open = part.text.find(form.open, begin);
                if (open != std::string::npos)
                    begin = open + std::char_traits<char>::length(form.open);
            }
            end = part.text.size();
            if (form.after) {
                const std::size_t after = part.text.rfind(form.after);
                if (after != std::string::npos && after >= begin)
                    end = after;
            }
            break;
        }
        if (begin == std::string::npos || begin >= end) {
            next.push_back(std::move(part));
            continue;
        }
        next.push_back({part.text.substr(0, begin), false});
        next.push_back({part.text.substr(begin, end - begin), true});
        next.push_back({part.text.substr(end), false});
    }
    parts.swap(next);
}

}  // namespace

std::string peerText(std::string_view text, std::size_t maxBytes)
{
    Walker walker(text, Walker::Mode::Peer, 0, false, maxBytes);
    if (!walker.run())
        return peerWords(text);
    std::string& out = walker.out();
    if (!walker.full())
        return std::move(out);
    // Cut at a character's start.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
        --cut;
    out.resize(cut);
    return out + "... (" + std::to_string(text.size()) + " bytes in all)";
}

std::string ownText(std::string_view text)
{
    return maskText(text, 0, true);
}

std::string errorText(std::string_view text, const std::vector<std::string>& words)
{
    std::vector<Part> parts{{std::string(text), false}};
    for (const std::string& word : words)
        splitWords(parts, word);
    splitKnownParts(parts);
    std::string out;
    for (const Part& part : parts)
        out += part.peer ? peerWords(part.text) : ownText(part.text);
    return out;
}

namespace {

// The longest name looked for before a "=" or ":" in a path's part.
constexpr std::size_t kMaxPairName = 64;

// One part of a path: user information before its last "@" when it holds a
// ":" (a password), then the value of every "name=value" or "name:value"
// whose name (the letters, digits, "_" and "-" before the separator) is a
// secret's, wherever it stands ("file:token=x", "\x85password:x"). *open is
// set when the part ends in such a name and its separator.
std::string maskNamePart(std::string_view part, bool pathPart, bool* open)
{
    std::string out;
    const std::size_t at = part.rfind('@');
    if (at != std::string_view::npos && part.substr(0, at).find(':') != std::string_view::npos) {
        out = kMasked;
        part = part.substr(at);
    }
    const auto inName = [](char c) { return isAlnum(c) || c == '_' || c == '-'; };
    *open = false;
    std::size_t i = 0;
    while (i < part.size()) {
        const char c = part[i];
        out += c;
        ++i;
        if (c != '=' && c != ':')
            continue;
        // The run of name characters before it, its last kMaxPairName only:
        // no secret name is longer, and a long run is read once.
        std::size_t begin = i - 1;
        while (begin > 0 && i - 1 - begin < kMaxPairName && inName(part[begin - 1]))
            --begin;
        // Any tail of the run: a name may follow an escape ("\\x85token").
        // Before a ":" (also how a line names a file before its reason) a
        // secret's word counts only whole, and the split between digits and
        // letters finds it after an escape.
        bool secret = c == ':' && isSecretKeyBeforeColon(part.substr(begin, i - 1 - begin), pathPart);
        for (std::size_t from = begin; c == '=' && from + 1 < i && !secret; ++from)
            secret = isSecretName(part.substr(from, i - 1 - from));
        if (!secret)
            continue;
        std::size_t end = i;
        while (end < part.size() && std::string_view("&;?,)]}\"'").find(part[end]) == std::string_view::npos)
            ++end;
        if (end > i)
            out += kMasked;
        else if (end == part.size())
            *open = true;
        i = end;
    }
    return out;
}

// nameText, with what the line before left open.
std::string maskName(std::string_view text, Carry& carry)
{
    const std::string own = maskText(text, 0, true, &carry);
    std::string out;
    bool& maskNext = carry.maskNext;
    std::size_t i = 0;
    while (i < own.size()) {
        if (isSpace(own[i])) {
            out += own[i++];   // a key's value may be on the next line
            continue;
        }
        std::size_t end = i;
        while (end < own.size() && !isSpace(own[end]))
            ++end;
        const std::string_view word = std::string_view(own).substr(i, end - i);
        i = end;
        if (maskNext && !opensPair(word)) {
            out += kMasked;
            maskNext = false;
            continue;
        }
        std::size_t start = 0;
        for (;;) {
            std::size_t stop = word.find_first_of("/\\", start);
            if (stop == std::string_view::npos)
                stop = word.size();
            bool open = false;
            out += maskNamePart(word.substr(start, stop - start), start > 0, &open);
            maskNext = open;
            if (stop == word.size())
                break;
            out += word[stop];
            start = stop + 1;
        }
    }
    return out;
}

}  // namespace

std::string nameText(std::string_view text)
{
    Carry carry;
    return maskName(text, carry);
}

std::string printable(std::string_view text, bool keepLineFeeds)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escaped = [&out](std::uint32_t cp, int digits) {
        out += digits == 2 ? "\\x" : "\\u";
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            out += kHex[(cp >> shift) & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            if (c == '\n' && keepLineFeeds)
                out += '\n';
            else
                escaped(c, 2);
            ++i;
            continue;
        }
        const std::size_t n = c < 0x80 ? 1 : utf8Length(text, i);
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            escaped(static_cast<unsigned char>(text[i + 1]), 2);   // C1, NEL among them
        } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80
                   && (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            escaped(0x2000u + (static_cast<unsigned char>(text[i + 2]) - 0x80u), 4);   // LS, PS
        } else {
            out.append(text.substr(i, n ? n : 1));
        }
        i += n ? n : 1;
    }
    return out;
}

std::string nameLines(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    Carry carry;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out += printable(maskName(text.substr(start, end - start), carry));
        if (end == text.size())
            return out;
        out += '\n';
        carry.lineBreak();
        start = end + 1;
    }
}

}  // namespace log_mask
