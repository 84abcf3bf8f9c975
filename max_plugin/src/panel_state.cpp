/*
 * Builds the shared panel state on first call and returns it.
 */
#include "panel_state.h"

#include "maxsdk.h"

PanelState::PanelState() : log("qor_data", 5, 2, 0)
{
}

PanelState::~PanelState() = default;

PanelState &GetPanelState()
{
    static PanelState state;
    return state;
}
