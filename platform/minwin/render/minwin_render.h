#pragma once

// Pictures of headless dialogs (Qt), for screenshots a person checks.

#include "minwin.h"

#include <string>

namespace minwin {

// Draws the dialog as it stands and saves it as PNG; false on failure.
bool RenderDialog(HWND dialog, const std::string &pngPath);

} // namespace minwin
