#pragma once

// Programs the launcher knows by name, relative to the application folder
// (on Windows they carry ".exe").
namespace loader_names {

constexpr const char kClientProgram[] = "qor_render_farm";
constexpr const char kArchiverProgram[] = "7z/7z";

} // namespace loader_names
