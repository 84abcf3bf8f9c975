#pragma once

#include <string>

// Writes panel_standard.png, panel_corona.png, camera_single.png,
// camera_several.png and invalid_names.png into the folder; 0 on success.
int TakeScreenshots(const std::string &folder);
