// The job file and the request body.

#include "submission.h"

#include "analysis.h"
#include "plugin.h"
#include "plugin_logger.h"
#include "text_helpers.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// Deprecation warnings for the old writer are silenced only inside this function.
std::string styled(const Json::Value &value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer; // the layout the client reads; members sorted by key
    return writer.write(value);
#pragma GCC diagnostic pop
}

// Any other mode value, the economy modes included, maps to "base".
const char *effectRenderMode(int renderMode)
{
    switch (renderMode) {
    case RenderBlock: return "block";
    case RenderDistributed: return "dist";
    case RenderFastDistributed: return "dist_pro";
    default: return "base";
    }
}

// A root frame member as text: strings as they are, numbers and booleans in
// their JSON form, anything else (arrays, objects) as no text.
std::string frameText(const Json::Value &value)
{
    // isConvertibleTo(stringValue) also holds for null, which is why null is excluded explicitly.
    // For example, 5 gives "5", true gives "true" and [1] gives "".
    return value.isConvertibleTo(Json::stringValue) && !value.isNull() ? value.asString() : std::string();
}

} // namespace

// For example, " -3" gives -3, "12abc" gives 12, and "abc" or "" give 0.
long FrameNumber(const std::string &text)
{
    // The C conversion: leading blanks, an optional sign, decimal digits; 0 when none.
    return std::strtol(text.c_str(), nullptr, 10);
}

std::u16string MakeGuidString()
{
    // The empty text is still returned after the failure is logged.
    const std::u16string text = NewGuidText();
    if (text.empty()) {
        PluginLogger http("qor_http", 2, 5, 0);
        http.Write("The GUID generate failed!", "ERROR");
    }
    return text;
}

// Rewrites the analysis JSON into <jsonDir>/<guid>.json and fills body with the request that names
// that file. On any failure, MarkSubmitDone runs, a message shows (string 42, or 39/40 for
// negative frames), a line is logged, and false is returned.
bool WriteJobFile(PanelState &state, HWND panel, ClientConfig &config, const std::u16string &guid, std::string &body)
{
    auto fail = [&](const char *logText) {
        MarkSubmitDone(); // the wait box goes before the message shows
        MessageBoxExW(panel, ResText(42).c_str(), ResText(49).c_str(), MB_OK, BoxLanguage());
        state.log.Write(logText, "ERROR");
        return false;
    };
    Json::Value root;
    {
        Json::CharReaderBuilder builder;
        // Comments in the analysis text are kept with their values, so the styled writer writes
        // them back out.
        builder["collectComments"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const std::string text = WideToUtf8(state.analysisText);
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject())
            return fail("Parse failed in writing json file when submiting!");
    }

    // The analysed cameras are replaced below by only the chosen ones.
    if (root.isMember("cameras") && !root["cameras"].isNull())
        root.removeMember("cameras");
    Json::Value references(Json::arrayValue);
    // References are kept only when they are objects with a string path that differs from the
    // scene path, reduced to that path. The key is dropped entirely when none remain.
    for (const Json::Value &r : root["reference_file"]) {
        if (r.isObject() && r["path"].isString() && r["path"].asString() != state.scenePath) {
            Json::Value entry(Json::objectValue);
            entry["path"] = r["path"];
            references.append(entry);
        }
    }
    root.removeMember("reference_file");
    if (!references.empty())
        root["reference_file"] = references;
    if (root.isMember("errors") && !root["errors"].isNull())
        root.removeMember("errors");
    const bool older = Is2012Build();
    if (older && root.isMember("missing_file") && !root["missing_file"].isNull())
        root.removeMember("missing_file");
    // The scene name is always overwritten with the configured scene path.
    root["name"] = config.scenePath;

    if (older) {
        const struct {
            const char *key;
            int stringId;
            const char *log;
        } frames[] = {{"start_frame", 39, "Start frame be less than 0 when submiting!"},
                      {"end_frame", 40, "End frame be less than 0 when submiting!"}};
        for (const auto &f : frames) {
            // Both start and end frames are checked, start first. A string or a number is
            // accepted, so "-1" or -1 stops the submission with that frame's message.
            if (root.isMember(f.key) && !root[f.key].isNull() && FrameNumber(frameText(root[f.key])) < 0) {
                MarkSubmitDone();
                MessageBoxExW(panel, ResText(f.stringId).c_str(), ResText(49).c_str(), MB_OK, BoxLanguage());
                state.log.Write(f.log, "ERROR");
                return false;
            }
        }
    }

    Json::Value cameras(Json::arrayValue);
    // Only chosen cameras are written, and renderable is always the string "1".
    for (const auto &c : state.cameras) {
        if (!c.second.chosen)
            continue;
        Json::Value camera(Json::objectValue);
        camera["name"] = WideToUtf8(c.first);
        camera["camera_width"] = c.second.width;
        camera["camera_height"] = c.second.height;
        camera["frame_to_render"] = c.second.startFrame;
        camera["img_output_format"] = WideToUtf8(c.second.format);
        camera["img_output_name"] = WideToUtf8(c.second.imageName);
        camera["renderable"] = "1";
        camera["is_spherical"] = c.second.panorama;
        cameras.append(camera);
    }
    // With no camera chosen, the cameras key stays absent.
    if (!cameras.empty())
        root["cameras"] = cameras;

    // Fast distributed passes blockCount as distributed_render. Every other non-economy mode,
    // RenderBlock and RenderDistributed included, enables blocking and writes its own enum value
    // as num_blocks.
    switch (state.renderMode) {
    case RenderEconomyOlder:
    case RenderEconomy:
        root["enable_blocking"] = 0;
        root["num_blocks"] = 0;
        root["distributed_render"] = 0;
        break;
    case RenderFastDistributed:
        root["enable_blocking"] = 0;
        root["num_blocks"] = 0;
        root["distributed_render"] = state.blockCount;
        break;
    default:
        root["enable_blocking"] = 1;
        root["num_blocks"] = state.renderMode;
        root["distributed_render"] = 0;
        break;
    }

    Json::Value options(Json::objectValue);
    options["color_channel"] = state.channelColor;
    options["ao_channel"] = state.channelAO;
    if (state.channelAO) {
        options["ao_radius"] = state.aoRadius;
        options["ao_subdivs"] = state.aoSubdivs;
    }
    options["gamma_out"] = double(state.gamma);
    options["mtl_channel"] = state.channelMaterial;
    options["gi_irradmap_preset"] = state.vrayPreset;
    // No ratio chosen (-1) is "100%": nothing to lower.
    const int lowered = state.photonsFirst || older ? std::max(config.photonRatioIndex, 0) : 0;
    options["gi_irradmap_minRate"] = state.minRate - lowered;
    options["gi_irradmap_maxRate"] = state.maxRate - lowered;
    if (state.photonsFirst || older)
        options["gi_image_scale"] = config.photonRatioText;
    options["gi_channel"] = state.photonsFirst ? "1" : "0";
    options["psd_channel"] = state.channelPSD ? "1" : "0";
    root["max_options"] = options;

    if (state.coronaUsed && !older) {
        Json::Value corona(Json::objectValue);
        // The noise limit is scaled down by 100, so 5 becomes 0.05. The time limit is written in
        // whole seconds.
        corona["CoronaNoiseLevelLimit"] = state.coronaNoiseLimit / 100.0;
        corona["CoronaPassLimit"] = state.coronaPassLimit;
        corona["CoronaTimeLimit"] = state.coronaSeconds;
        corona["useCorona"] = true;
        root["corona_options"] = corona;
    }
    // Derived from the render mode, so a restored mode writes its own name.
    if (!older)
        root["effect_render_mode"] = effectRenderMode(state.renderMode);
    state.modeName.clear();

    if (GetFileAttributesW(config.jsonDir.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryW(config.jsonDir.c_str(), nullptr);
    const std::u16string path = config.jsonDir + u"/" + guid + u".json";
    // CREATE_ALWAYS truncates an existing file of the same name, and share mode 0 keeps other
    // handles out while it is written.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("Open json file failed when write it!");
    const std::string text = styled(root);
    DWORD written = 0;
    // The write counts as successful only when every byte was written.
    const bool wrote = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    const bool closed = CloseHandle(file) != FALSE;
    // The client reads this file: it must be whole before the request names it.
    if (!wrote || !closed || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return fail("Write json file failed when submiting!");

    Json::Value request(Json::objectValue);
    request["scenePath"] = config.scenePath;
    request["filePath"] = WideToUtf8(path);
    // Without a string app_version the value is just "3ds Max ".
    request["maxVersion"] = "3ds Max " + (root["app_version"].isString() ? root["app_version"].asString() : std::string());
    request["compressPath"] = config.archivePath;
    if (!older)
        request["PLUGIN_SAVE_SCENE_FILE"] = Json::UInt(state.saveSceneChecked ? 1 : 0);
    body = styled(request);
    state.log.Write("Write json file at: " + WideToCp936(path) + " successfully.", "INFO");
    return true;
}
