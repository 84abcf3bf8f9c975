#pragma once

// Scene analysis through the host's MAXScript and the parser of its result.
// User-interface thread.

#include "minwin.h"

#include <string>

struct FPValue;
struct PanelState;

enum AnalysisResult { AnalysisReady = 0, AnalysisNoCamera = 1, AnalysisDuplicateCameras = 4 };

// Runs the parser script and reads its result file (deleted afterwards, with
// its ".log"). On failure the message has been shown: string 37 (script
// failed), 55 (no or empty result file) or 56 (not JSON).
bool RunSceneAnalysis(HWND window, FPValue *result, const std::u16string &parserScript, std::u16string &text);
int ParseAnalysisResult(PanelState &state);
std::u16string ParseSceneName(PanelState &state);

// "<text>" as a MAXScript string literal: \ and " escaped.
std::u16string MaxScriptLiteral(const std::u16string &text);
// A new GUID as "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"; "" on failure.
std::u16string NewGuidText();
