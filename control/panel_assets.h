// The panel's files, built into the library from control/panel/.
#ifndef HANDSET_CONTROL_PANEL_ASSETS_H
#define HANDSET_CONTROL_PANEL_ASSETS_H

namespace handset::control {
extern const char* const kPanelHtml;
extern const char* const kPanelCss;
extern const char* const kPanelJs;
}  // namespace handset::control

#endif  // HANDSET_CONTROL_PANEL_ASSETS_H
