#pragma once

// File name of the launcher in the application folder, as this platform
// names programs ("qor_loader.exe" on Windows).
#define QOR_LOADER_PROGRAM "qor_loader"
