// The submission pipeline.

#include "main_panel.h"
#include "panel_state.h"

void StartSubmission(HWND)
{
    GetPanelState().log.Write("Submission is not available in this build.", "WARN");
}
