#pragma once

// Scene analysis through the host's MAXScript and the parser of its result.
// User-interface thread.

#include "minwin.h"

#include <string>

struct FPValue;
struct PanelState;

enum AnalysisResult {
    AnalysisReady = 0,
    AnalysisNoCamera = 1,
    AnalysisCameraNameEnd = 3, // the 2012 build: a camera name ends in " " or "."
    AnalysisDuplicateCameras = 4
};

// Runs the parser script and reads its result file (deleted afterwards, with
// its ".log"). On failure the message has been shown: string 37 (script
// failed), 55 (no or empty result file) or 56 (not JSON).
// The 2012 build reads no file: the script returns the result as a string in
// `result`; a failed script, a value that is not a string or a string that
// is not JSON shows string 37.
bool RunSceneAnalysis(HWND window, FPValue *result, const std::u16string &parserScript, std::u16string &text);
// Results 0, 1 and 4; the 2012 build gives 0, 1 and 3.
int ParseAnalysisResult(PanelState &state);
std::u16string ParseSceneName(PanelState &state);

// Runs MAXScript text through the host entry of this build. The 2012 host
// takes code page 936 text: a script without a form there is not run (false).
// A string the script returns is handed back in UTF-16 in `returned`.
bool RunHostScript(const std::u16string &script, FPValue *result, std::u16string *returned = nullptr);

// "<text>" as a MAXScript string literal: \ and " escaped.
std::u16string MaxScriptLiteral(const std::u16string &text);
// A new GUID as "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"; "" on failure.
std::u16string NewGuidText();
