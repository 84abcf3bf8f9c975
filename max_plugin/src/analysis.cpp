/*
 * Runs the scene-analysis MAXScript inside the host and turns its JSON answer into panel state.
 * RunSceneAnalysis loads the parser script with fileIn and calls gMax.analysis. For the
 * NarrowQuietResult profile the script's value is the JSON text; otherwise a GUID-named .ret file
 * in the configured JSON directory is read and then deleted. Both paths go through RunHostScript,
 * which picks the host entry point for the active profile and converts text to code page 936 where
 * that profile needs it. ParseAnalysisResult and ParseSceneName each re-parse
 * PanelState::analysisText to fill warnings, file lists, camera records and the scene name.
 */
#include "analysis.h"

#include "name_rules.h"
#include "panel_state.h"
#include "plugin.h"
#include "profiles.h"
#include "settings.h"
#include "text_helpers.h"

#include "codepage.h"
#include "maxsdk.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace {

// The reader's error text is collected and dropped, so callers see only true or false.
bool parseJson(const std::string &text, Json::Value *root)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), root, &errors);
}

// Only JSON strings are converted, so a real JSON number such as 5 gives 0. atoi reads leading
// digits only: "12px" gives 12 and "abc" gives 0.
int intOf(const Json::Value &v)
{
    return v.isString() ? std::atoi(v.asCString()) : 0;
}

// Same rule as intOf with atof: "0.5" gives 0.5, while a non-string value gives 0.0.
double numberOf(const Json::Value &v)
{
    return v.isString() ? std::atof(v.asCString()) : 0.0;
}

// Any non-string value, null included, becomes an empty string.
std::u16string textOf(const Json::Value &v)
{
    return v.isString() ? Utf8ToWide(v.asString()) : std::u16string();
}

// Upper-cases ASCII letters only, by subtracting 32 ('a' to 'A'), so "tif" becomes "TIF". Accented
// and Cyrillic letters are left as they are.
std::u16string upper(std::u16string s)
{
    for (char16_t &c : s) {
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - 32);
    }
    return s;
}

// Shows a modal OK box in the BoxLanguage() language, captioned by resource string 49, and blocks
// until the user dismisses it.
void showFailure(HWND window, int textId)
{
    MessageBoxExW(window, ResText(textId).c_str(), ResText(49).c_str(), MB_OK, BoxLanguage());
}

} // namespace

// Only backslash and double quote are escaped. For example, the text C:\a"b becomes "C:\\a\"b"
// including the outer quotes. Newlines and all other characters pass through unchanged.
std::u16string MaxScriptLiteral(const std::u16string &text)
{
    std::u16string out = u"\"";
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"')
            out += u'\\';
        out += c;
    }
    return out + u"\"";
}

// Upper-case hex fields grouped 8-4-4-4-12 make 36 characters plus the terminator, which fits the
// 40-byte buffer.
std::u16string NewGuidText()
{
    GUID g;
    if (FAILED(CoCreateGuid(&g)))
        return std::u16string();
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return Utf8ToWide(text);
}

// Writes into the caller's FPValue when one is given, otherwise into a local one. The wide host
// entry is used unless the profile is NarrowQuietResult. In that case the script is converted to
// code page 936 first and a returned string is converted back.
bool RunHostScript(const std::u16string &script, FPValue *result, std::u16string *returned)
{
    FPValue local;
    FPValue *value = result ? result : &local;
    if (ActiveProfile().maxScript != MaxScriptForm::NarrowQuietResult) {
        if (!ExecuteMAXScriptScript(script.c_str(), MAXScript::ScriptSource::NonEmbedded, FALSE, value, TRUE))
            return false;
        if (returned && value->type == TYPE_STRING)
            *returned = value->s;
        return true;
    }
    // The 2012 host's text is narrow: converted here and nowhere else.
    const std::string narrow = codepage::utf16ToCp936(script);
    // This is a round-trip check. If converting the 936 text back to UTF-8 does not reproduce the
    // original, some character was lost, so the script is logged and not run rather than run with
    // altered text.
    if (codepage::cp936ToUtf8(narrow) != WideToUtf8(script)) {
        GetPanelState().log.Write("The script text has characters the host's code page lacks.", "ERROR");
        return false;
    }
    if (!ExecuteMAXScriptScript(narrow.c_str(), FALSE, value))
        return false;
    if (returned && value->type == TYPE_STRING)
        *returned = Utf8ToWide(codepage::cp936ToUtf8(value->narrowS));
    return true;
}

namespace {

// The 2012 analysis: the script returns the result instead of writing a file.
bool runReturningAnalysis(HWND window, FPValue *result, const std::u16string &parserScript, std::u16string &text)
{
    // No result file exists on this path, so any path left by an earlier run is cleared.
    PanelState &state = GetPanelState();
    state.resultPath.clear();
    // Both analysis arguments are empty literals, so no result path is passed and the JSON comes
    // back as the script's value.
    const std::u16string script = u"fileIn " + MaxScriptLiteral(parserScript) + u"\ngMax.analysis \"\" \"\"";
    FPValue local;
    FPValue *value = result ? result : &local;
    std::u16string returned;
    // RunHostScript fills returned only when the value is TYPE_STRING. It can still report success
    // with a non-string value, which the check below catches.
    if (!RunHostScript(script, value, &returned)) {
        showFailure(window, 37);
        return false;
    }
    // A value that is not a JSON text is no analysis either.
    if (value->type != TYPE_STRING) {
        state.log.Write("The scene analysis returned no text.", "ERROR");
        showFailure(window, 37);
        return false;
    }
    // A leading U+FEFF byte order mark is dropped because the JSON parser does not accept it.
    if (!returned.empty() && returned.front() == 0xFEFF)
        returned.erase(0, 1);
    Json::Value root;
    // The parse only validates the text. The unparsed string is what gets handed back, and it is
    // parsed again by ParseAnalysisResult and ParseSceneName.
    if (!parseJson(WideToUtf8(returned), &root)) {
        state.log.Write("The scene analysis result is not valid JSON.", "ERROR");
        showFailure(window, 37);
        return false;
    }
    // text is assigned only on success; on any failure the caller's string keeps its old content.
    text = returned;
    return true;
}

} // namespace

bool RunSceneAnalysis(HWND window, FPValue *result, const std::u16string &parserScript, std::u16string &text)
{
    if (ActiveProfile().maxScript == MaxScriptForm::NarrowQuietResult)
        return runReturningAnalysis(window, result, parserScript, text);
    PanelState &state = GetPanelState();
    ClientConfig config;
    // For the file form, the result goes to <jsonDir>/<guid>.ret, and the path is recorded in
    // state.resultPath before the script runs.
    LoadClientConfig(state, config);
    const std::u16string guid = NewGuidText();
    // CreateDirectoryW creates only the last level of jsonDir, and its result is not checked here.
    if (GetFileAttributesW(config.jsonDir.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryW(config.jsonDir.c_str(), nullptr);
    const std::u16string resultPath = config.jsonDir + u"/" + guid + u".ret";
    state.resultPath = resultPath;

    const std::u16string script = u"fileIn " + MaxScriptLiteral(parserScript) + u"\ngMax.analysis "
                                  + MaxScriptLiteral(resultPath) + u" \"\"";
    if (!RunHostScript(script, result)) {
        showFailure(window, 37);
        return false;
    }
    // The file is read through its code page 936 path name. A leading byte order mark is stripped
    // just as in the returning form.
    text = ReadUtf8File(WideToCp936(resultPath));
    if (!text.empty() && text.front() == 0xFEFF)
        text.erase(0, 1);
    // The .ret file and the .log written beside it are deleted before the result is validated, so
    // failed runs also leave no files behind in jsonDir.
    if (GetFileAttributesW(resultPath.c_str()) != INVALID_FILE_ATTRIBUTES)
        DeleteFileW(resultPath.c_str());
    const std::u16string logPath = resultPath + u".log";
    if (GetFileAttributesW(logPath.c_str()) != INVALID_FILE_ATTRIBUTES)
        DeleteFileW(logPath.c_str());
    // A result that is missing or not JSON is a failed analysis, not an empty scene.
    if (text.empty()) {
        state.log.Write("The scene analysis wrote no result.", "ERROR");
        showFailure(window, 55);
        return false;
    }
    Json::Value root;
    // Empty text gets string 55 and invalid JSON gets string 56, so the user can tell the two
    // failures apart.
    if (!parseJson(WideToUtf8(text), &root)) {
        state.log.Write("The scene analysis result is not valid JSON.", "ERROR");
        showFailure(window, 56);
        return false;
    }
    return true;
}

int ParseAnalysisResult(PanelState &state)
{
    // The 2012 build checks neither the renderer, the asset paths nor
    // duplicate cameras, and stops at a camera name ending in " " or ".".
    const bool older = ActiveProfile().olderPanel;
    Json::Value root;
    if (!parseJson(WideToUtf8(state.analysisText), &root) || !root.isObject())
        return AnalysisReady;
    // Results of any earlier parse are cleared first, so repeated calls do not accumulate entries.
    // state.cameras is cleared only later, after the camera check passes.
    state.fileList.clear();
    state.warnings.clear();
    state.duplicateNames.clear();
    state.specialChars = false;
    bool headerPending = true;
    // The header string 78 is added once, before the first warning of a parse. For example,
    // warnings 73 then 75 produce the list [78, 73, 75].
    auto warn = [&](int id) {
        if (headerPending) {
            state.warnings.push_back(ResText(78));
            headerPending = false;
        }
        state.warnings.push_back(ResText(id));
    };

    if (!older && root["renderer_full_name"].isString() && root["renderer_full_name"].asString() == "Missing_Renderer")
        warn(88);

    // All three Corona limits must be present, otherwise coronaMode is 0.
    const Json::Value &corona = root["corona_setting"];
    if (!corona.isObject() || !corona.isMember("pass_limit") || !corona.isMember("time_limit")
        || !corona.isMember("noise_level_limit")) {
        state.coronaMode = 0;
    } else {
        state.coronaPassLimit = intOf(corona["pass_limit"]);
        // time_limit is read as milliseconds and reduced to whole seconds by integer division,
        // then to hours. For example, "5400000" gives 5400 s and 1.5 h.
        state.coronaSeconds = intOf(corona["time_limit"]) / 1000;
        state.coronaHours = state.coronaSeconds / 3600.0;
        state.coronaNoiseLimit = numberOf(corona["noise_level_limit"]);
        // Zero is recognised only as the exact string "0", so "0.0" or a JSON number 0 does not
        // count as unlimited.
        const bool passZero = corona["pass_limit"].isString() && corona["pass_limit"].asString() == "0";
        const bool timeZero = corona["time_limit"].isString() && corona["time_limit"].asString() == "0";
        const bool noiseZero = corona["noise_level_limit"].isString() && corona["noise_level_limit"].asString() == "0";
        if (passZero && timeZero && noiseZero) {
            state.coronaMode = 1;
            state.log.Write("The progressive pass, time and noise level are not limited in Corona! Please revise "
                            "and submit again!", "ERROR");
        } else if (passZero && noiseZero) {
            state.coronaMode = 2;
            warn(73);
            state.log.Write("Block rendering is not recommended in Corona. Please limit progressive pass and noise "
                            "level if you still want to use block rendering.", "WARN");
        } else if (!older) {
            state.coronaMode = 3;
        }
    }

    // is_region must be the string "true". A JSON boolean true gives empty text here and raises no
    // warning.
    state.regionText = root["is_region"].isString() ? root["is_region"].asString() : std::string();
    if (state.regionText == "true") {
        warn(75);
        state.log.Write("Region rendering is used in your scene file. Please ignore this message if you confirm "
                        "to use block rendering.", "WARN");
    }

    // Lists come from a script: an entry that is not an object is skipped
    // (indexing it would throw inside the host).
    const Json::Value &references = root["reference_file"];
    // Two passes over the references. The first warns once, at the first path containing Cyrillic.
    // The second lists every path that fails MatchesAssetPathPattern.
    if (!older && references.isArray() && !references.empty()) {
        for (const Json::Value &r : references) {
            if (r.isObject() && HasCyrillic(textOf(r["path"]))) {
                warn(80);
                state.log.Write("The name of reference file have Russian characters.", "WARN");
                break;
            }
        }
        for (const Json::Value &r : references) {
            if (!r.isObject())
                continue;
            const std::u16string path = textOf(r["path"]);
            if (MatchesAssetPathPattern(path))
                continue;
            // specialChars turns true only once, so header string 99 and its log line are added
            // once, before the first rejected path.
            if (!state.specialChars) {
                state.specialChars = true;
                state.fileList.push_back(ResText(99));
                state.log.Write("The name of reference file have illegal characters.", "WARN");
            }
            state.fileList.push_back(path);
        }
    }

    const Json::Value &missing = root["missing_file"];
    // Header string 62 comes before the first object entry only, and each missing path is prefixed
    // with string 60.
    if (missing.isArray()) {
        bool first = true;
        for (const Json::Value &m : missing) {
            if (!m.isObject())
                continue;
            if (first)
                state.fileList.push_back(ResText(62));
            first = false;
            state.fileList.push_back(ResText(60) + textOf(m["path"]));
        }
    }
    const Json::Value &same = root["same_file"];
    if (same.isArray()) {
        bool first = true;
        for (const Json::Value &m : same) {
            if (!m.isObject())
                continue;
            // Header 63 is added for the first object entry even when its path is not a string,
            // and only string paths are listed.
            if (first)
                state.fileList.push_back(ResText(63));
            first = false;
            if (m["path"].isString())
                state.fileList.push_back(ResText(61) + textOf(m["path"]));
        }
    }

    const Json::Value &cameras = root["cameras"];
    // Returning here leaves the warnings and file lists already filled, and keeps the previous
    // camera map untouched.
    if (!cameras.isArray() || cameras.empty()) {
        state.log.Write("No cameras!", "ERROR");
        return AnalysisNoCamera;
    }
    const int sceneWidth = intOf(root["image_width"]);
    const int sceneHeight = intOf(root["image_height"]);
    const int frame = intOf(root["start_frame"]);
    // Upper-casing lets "tif", "Tiff" and "TIFF" all trigger warning 96.
    const std::u16string format = upper(textOf(root["image_format"]));
    if (format == u"TIFF" || format == u"TIF")
        warn(96);
    bool panorama = false;
    const Json::Value &vray = root["vray_setting"];
    if (vray.isObject()) {
        state.imageSamplerType = intOf(vray["imagesampler_type"]);
        if (state.imageSamplerType == 3)
            warn(95);
        state.vrayPreset = intOf(vray["gi_irradmap_preset"]);
        state.minRate = intOf(vray["gi_irradmap_minRate"]);
        state.maxRate = intOf(vray["gi_irradmap_maxRate"]);
        // A missing camera_fov counts as 360. Panorama needs camera_override_fov to be the boolean
        // true, is_spherical to be the string "true", and fov to equal 360 exactly. The result
        // applies to every camera.
        const double fov = vray.isMember("camera_fov") ? numberOf(vray["camera_fov"]) : 360.0;
        panorama = vray["camera_override_fov"].isBool() && vray["camera_override_fov"].asBool()
                   && vray["is_spherical"].isString() && vray["is_spherical"].asString() == "true" && fov == 360.0;
    }
    state.cameras.clear();
    for (const Json::Value &c : cameras) {
        if (!c.isObject())
            continue;
        const std::u16string name = textOf(c["name"]);
        // In the older profile, one camera name ending in a blank or a dot stops the whole parse.
        // Cameras already stored stay in the map.
        if (older && !name.empty() && (name.back() == u' ' || name.back() == u'.')) {
            state.log.Write("The original camera name contains \" \" or \".\"!", "ERROR");
            return AnalysisCameraNameEnd;
        }
        CameraRecord record;
        record.imageName = name;
        // Characters that Windows file names forbid are removed from the image name only; the map
        // key keeps the original name. For example, "Cam:01" gets imageName "Cam01" under the key
        // "Cam:01".
        if (name.find_first_of(u"\\/:*?\"<>|") != std::u16string::npos) {
            state.log.Write("The original camera name contain invalid characters!", "WARN");
            record.imageName = RemoveChars(name, u"\\/:*?\"<>|");
        }
        // A missing or zero per-camera size falls back to the scene size. For example, camWidth
        // "0" with image_width "1920" gives 1920.
        const int w = c.isMember("camWidth") ? intOf(c["camWidth"]) : 0;
        const int h = c.isMember("camHeight") ? intOf(c["camHeight"]) : 0;
        record.width = w != 0 ? w : sceneWidth;
        record.height = h != 0 ? h : sceneHeight;
        record.startFrame = frame;
        record.format = format;
        record.chosen = false;
        record.panorama = panorama;
        // Records are keyed by camera name, so a repeated name overwrites the earlier record, and
        // every record starts unchosen.
        state.cameras[name] = record;
    }

    // Without gamma_out, the gamma from an earlier parse is kept.
    if (root.isMember("gamma_out"))
        state.gamma = float(numberOf(root["gamma_out"]));

    const Json::Value &errors = root["errors"];
    if (!root.isMember("errors")) {
        state.log.Write("No errors!", "INFO");
    } else if (errors.isObject() && !errors.empty()) {
        // Only error entries whose code string parses to 107 add warning 77, and each such entry
        // adds it again.
        for (const Json::Value &e : errors["error_code"]) {
            if (e.isObject() && e["code"].isString() && std::atoi(e["code"].asCString()) == 107)
                warn(77);
        }
    }

    const Json::Value &duplicates = root["dupl_cameras"];
    // Entries that are not objects are skipped. Names are trimmed and comma-joined, so " A " and
    // "B" give "A,B". This path returns before the success log line.
    if (!older && duplicates.isArray() && !duplicates.empty()) {
        std::u16string names;
        for (const Json::Value &d : duplicates) {
            if (!d.isObject())
                continue;
            if (!names.empty())
                names += u",";
            names += TrimBlanks(textOf(d["name"]));
        }
        state.duplicateNames = names;
        return AnalysisDuplicateCameras;
    }
    const std::string version = root["version"].isString() ? root["version"].asString() : std::string();
    state.log.Write(older ? "Get analyse infomation successfully.Current 3ds Max version is :" + version
                          : "Get analysis information successfully. Current 3ds Max version is :" + version,
                    "INFO");
    return AnalysisReady;
}

// A missing name, or one with no path separator, is logged and returns empty, leaving
// sceneFileName and scenePath unchanged.
std::u16string ParseSceneName(PanelState &state)
{
    Json::Value root;
    if (!parseJson(WideToUtf8(state.analysisText), &root) || !root.isObject()) {
        state.log.Write("Parse failed in initing scene name!", "WARN");
        return std::u16string();
    }
    if (!root["name"].isString()) {
        state.log.Write("The scene name is empty!", "WARN");
        return std::u16string();
    }
    const std::string name = root["name"].asString();
    // The name is split at the last '/', and at the last '\' only when it has no '/'. For example,
    // "D:/scenes/room.max" gives "room.max".
    size_t sep = name.rfind('/');
    if (sep == std::string::npos)
        sep = name.rfind('\\');
    if (sep == std::string::npos) {
        state.log.Write("The scene name is empty!", "WARN");
        return std::u16string();
    }
    state.sceneFileName = name.substr(sep + 1);
    state.scenePath = name;
    return Utf8ToWide(state.sceneFileName);
}
