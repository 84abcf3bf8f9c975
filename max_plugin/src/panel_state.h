#pragma once

// The panel state: one process-wide object that the panel, the analysis, the
// camera dialog and the submission share.

#include "plugin_logger.h"

struct PanelState {
    PanelState();
    PluginLogger log; // "qor_data"
};

PanelState &GetPanelState();
