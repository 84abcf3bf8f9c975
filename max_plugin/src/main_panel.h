#pragma once

// The main panel and its two small dialogs (user-interface thread; the wait
// box in the wait-box thread).

#include "minwin.h"

#include <string>

INT_PTR CALLBACK MainPanelDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK WaitBoxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK InvalidNamesDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// 1 ready; -1 the panel has been ended; -2 invalid camera names (the caller
// ends the panel with -2); 0 the analysis failed and the panel has been ended.
int InitMainPanel(HWND panel, const std::u16string &caption, const std::u16string &flag, bool firstTime);
void ApplyRenderMode(HWND panel, int mode);
void AddTiffWarning();

// Version texts compared part by part as numbers: <0, 0, >0.
int CompareVersionTexts(const std::u16string &a, const std::u16string &b);

// Starts the submission of the panel's scene (submission.cpp).
void StartSubmission(HWND panel);
