// The MAXScript stand-in. It understands exactly the statements the plug-in
// sends, one a line (a string literal may span lines):
//
//   fileIn "<path>"                  the file must exist
//   gMax.analysis "<result>" "<x>"   writes the scene fixture's analysis
//                                    to <result> (none when it is "") and
//                                    returns it as a string
//
// String literals take \" \\ \n \r \t; anything else fails the whole run.
//
// A scene fixture is the JSON file the host has open as its scene:
//   {"analysis": {...result keys...},
//    "maxscript": {"fail": false, "no_file": false, "invalid_json": false,
//                  "bom": false, "log": false, "value_not_string": false}}
// The result is {"name": <scene path>, ...analysis} in UTF-8; "bom" marks
// the file only, "value_not_string" makes the script return an integer.
// The narrow entry (the 2012 host) takes and returns code page 936 text; a
// character without a form there comes back as "?".

#include "maxsdk_host.h"
#include "minwin_host.h"

#include "codepage.h"

#include <json/json.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace maxhost {
std::mutex &StateMutex();
void RecordCall(const std::string &what);
std::string CurrentFile();
std::string UnsavedFixture();
} // namespace maxhost

namespace {

using namespace maxhost;

std::vector<ScriptRun> g_runs;

struct Statement {
    enum Kind { FileIn, Analysis } kind;
    std::vector<std::u16string> args;
};

bool parseLiteral(const std::u16string &line, size_t *pos, std::u16string *out)
{
    while (*pos < line.size() && line[*pos] == u' ')
        ++*pos;
    if (*pos >= line.size() || line[*pos] != u'"')
        return false;
    ++*pos;
    out->clear();
    while (*pos < line.size()) {
        const char16_t c = line[(*pos)++];
        if (c == u'"')
            return true;
        if (c != u'\\') {
            *out += c;
            continue;
        }
        if (*pos >= line.size())
            return false;
        const char16_t e = line[(*pos)++];
        switch (e) {
        case u'"': *out += u'"'; break;
        case u'\\': *out += u'\\'; break;
        case u'n': *out += u'\n'; break;
        case u'r': *out += u'\r'; break;
        case u't': *out += u'\t'; break;
        default: return false;
        }
    }
    return false;
}

// One statement at `pos`; leaves `pos` after its line end.
bool parseStatement(const std::u16string &text, size_t *pos, Statement *out)
{
    static const std::u16string fileIn = u"fileIn ";
    static const std::u16string analysis = u"gMax.analysis ";
    int wanted;
    if (text.compare(*pos, fileIn.size(), fileIn) == 0) {
        out->kind = Statement::FileIn;
        *pos += fileIn.size();
        wanted = 1;
    } else if (text.compare(*pos, analysis.size(), analysis) == 0) {
        out->kind = Statement::Analysis;
        *pos += analysis.size();
        wanted = 2;
    } else {
        return false;
    }
    for (int i = 0; i < wanted; ++i) {
        std::u16string arg;
        if (!parseLiteral(text, pos, &arg)) // a literal may hold line ends
            return false;
        out->args.push_back(arg);
    }
    while (*pos < text.size() && (text[*pos] == u' ' || text[*pos] == u'\r'))
        ++*pos;
    if (*pos < text.size() && text[*pos] != u'\n')
        return false;
    ++*pos;
    return true;
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void listFolder(const std::string &folder, std::set<std::string> *out)
{
    DIR *d = opendir(folder.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            out->insert(folder + "/" + name);
    }
    closedir(d);
}

bool fileExists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    return !out.fail();
}

bool readFixture(Json::Value *fixture)
{
    std::string text;
    const std::string scene = CurrentFile();
    if (scene.empty()) {
        text = UnsavedFixture();
    } else {
        std::ifstream in(scene, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, fixture, &errors) && fixture->isObject();
}

// Runs the analysis; `value` gets what the script returns.
bool runAnalysis(const std::u16string &resultPath, FPValue *value)
{
    Json::Value fixture;
    if (!readFixture(&fixture))
        return false; // the scene is no fixture: the script fails
    const Json::Value knobs = fixture["maxscript"];
    if (knobs["fail"].asBool())
        return false;
    std::string bytes;
    if (knobs["invalid_json"].asBool()) {
        bytes = "{\"name\": \"cut";
    } else {
        Json::Value result(Json::objectValue);
        result["name"] = CurrentFile();
        const Json::Value analysis = fixture["analysis"];
        for (const std::string &key : analysis.getMemberNames())
            result[key] = analysis[key];
        Json::StreamWriterBuilder writer;
        writer["emitUTF8"] = true;
        writer["indentation"] = "";
        bytes = Json::writeString(writer, result);
    }
    if (knobs["value_not_string"].asBool()) {
        value->type = TYPE_INT;
        value->i = 0;
    } else {
        value->type = TYPE_STRING;
        value->s = codepage::utf8ToUtf16(bytes);
    }
    if (resultPath.empty() || knobs["no_file"].asBool())
        return true;
    const std::string path = minwin::NativePath(resultPath);
    if (knobs["bom"].asBool())
        bytes = "\xEF\xBB\xBF" + bytes;
    if (!writeFile(path, bytes))
        return false;
    if (knobs["log"].asBool())
        writeFile(path + ".log", "analysis log\n");
    return true;
}

// Code page 936 text of `text`, "?" for each character without a form there,
// as the 2012 host hands strings to a plug-in.
std::string toCp936Lossy(const std::u16string &text)
{
    std::string out = codepage::utf16ToCp936(text);
    if (codepage::cp936ToUtf8(out) == codepage::utf16ToUtf8(text))
        return out;
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const bool pair = text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size();
        const std::string c = codepage::utf16ToCp936(text.data() + i, pair ? 2 : 1);
        out += c.empty() ? std::string("?") : c;
        if (pair)
            ++i;
    }
    return out;
}

BOOL runScript(const std::u16string &script, bool narrow, FPValue *result)
{
    RecordCall("MAXScript");
    ScriptRun run;
    run.script = script;
    run.narrow = narrow;
    run.thread = std::this_thread::get_id();

    std::vector<Statement> statements;
    bool ok = true;
    size_t pos = 0;
    while (ok && pos < run.script.size()) {
        if (run.script[pos] == u'\n' || run.script[pos] == u'\r') {
            ++pos;
            continue;
        }
        Statement st;
        ok = parseStatement(run.script, &pos, &st);
        if (ok)
            statements.push_back(st);
    }
    ok = ok && !statements.empty();

    std::set<std::string> files;
    const std::string scene = CurrentFile();
    if (!scene.empty())
        listFolder(folderOf(scene), &files);
    for (const Statement &st : statements) {
        if (!st.args[0].empty())
            listFolder(folderOf(minwin::NativePath(st.args[0])), &files);
    }
    run.files.assign(files.begin(), files.end());

    FPValue value;
    for (size_t i = 0; ok && i < statements.size(); ++i) {
        const Statement &st = statements[i];
        value = FPValue();
        if (st.kind == Statement::FileIn)
            ok = fileExists(minwin::NativePath(st.args[0]));
        else
            ok = runAnalysis(st.args[0], &value);
    }
    run.result = ok;
    if (ok && result) {
        *result = value;
        if (narrow && value.type == TYPE_STRING) {
            result->narrowS = toCp936Lossy(value.s);
            result->s.clear();
        }
    }
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        g_runs.push_back(run);
    }
    return ok ? TRUE : FALSE;
}

} // namespace

namespace maxhost {

std::vector<ScriptRun> ScriptRuns()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    return g_runs;
}

void ClearScriptRuns()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    g_runs.clear();
}

} // namespace maxhost

BOOL ExecuteMAXScriptScript(const MCHAR *script, MAXScript::ScriptSource, BOOL, FPValue *result, BOOL)
{
    return runScript(script ? script : u"", false, result);
}

BOOL ExecuteMAXScriptScript(const char *script, BOOL, FPValue *result)
{
    return runScript(codepage::utf8ToUtf16(codepage::cp936ToUtf8(script ? script : "")), true, result);
}
