// The MAXScript stand-in. It understands exactly the statements the plug-in
// sends, one a line (a string literal may span lines):
//
//   fileIn "<path>"                  the file must exist
//   gMax.analysis "<result>" "<x>"   writes the scene fixture's analysis
//
// String literals take \" \\ \n \r \t; anything else fails the whole run.
//
// A scene fixture is the JSON file the host has open as its scene:
//   {"analysis": {...result keys...},
//    "maxscript": {"fail": false, "no_file": false, "invalid_json": false,
//                  "bom": false, "log": false}}
// The result file is {"name": <scene path>, ...analysis} in UTF-8.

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

bool runAnalysis(const std::u16string &resultPath)
{
    Json::Value fixture;
    if (!readFixture(&fixture))
        return false; // the scene is no fixture: the script fails
    const Json::Value knobs = fixture["maxscript"];
    if (knobs["fail"].asBool())
        return false;
    if (knobs["no_file"].asBool())
        return true;
    const std::string path = minwin::NativePath(resultPath);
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
    if (knobs["bom"].asBool())
        bytes = "\xEF\xBB\xBF" + bytes;
    if (!writeFile(path, bytes))
        return false;
    if (knobs["log"].asBool())
        writeFile(path + ".log", "analysis log\n");
    return true;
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

BOOL ExecuteMAXScriptScript(const MCHAR *script, MAXScript::ScriptSource, BOOL, FPValue *, BOOL)
{
    RecordCall("MAXScript");
    ScriptRun run;
    run.script = script ? script : u"";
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
    for (const Statement &st : statements)
        listFolder(folderOf(minwin::NativePath(st.args[0])), &files);
    run.files.assign(files.begin(), files.end());

    for (size_t i = 0; ok && i < statements.size(); ++i) {
        const Statement &st = statements[i];
        if (st.kind == Statement::FileIn)
            ok = fileExists(minwin::NativePath(st.args[0]));
        else
            ok = runAnalysis(st.args[0]);
    }
    run.result = ok;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        g_runs.push_back(run);
    }
    return ok ? TRUE : FALSE;
}
