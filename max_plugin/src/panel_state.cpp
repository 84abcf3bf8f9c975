#include "panel_state.h"

PanelState::PanelState() : log("qor_data", 5, 2, 0)
{
}

PanelState &GetPanelState()
{
    static PanelState state;
    return state;
}
