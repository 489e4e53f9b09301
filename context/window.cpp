// The one window, `main`: 1200 by 800, titled with the product name, on the hosted front-end.
// Every field is written out; all but label, url, width, height and title hold the shell's
// default.
#include <string>

#include "context/build_context.h"
#include "context/parts.h"

namespace korvante::detail {

// Returns the one window definition with every field written out in declaration order, as
// designated initializers require. A malformed hosted_app_url throws StartupFailure from
// expect_value before anything is returned.
shell::WindowDefinition make_main_window(std::string_view hosted_app_url) {
  std::string label = "main";
  // The start page is the hosted address as an external URL, parsed here on its own. The parsed
  // value is moved into the definition.
  shell::ExternalAddress start{expect_value(shell::parse_url(hosted_app_url))};
  // A copy of the product name, so the title bar text follows it.
  std::string title(kProductName);
  // center is false and x and y are unset, so placement is left to the shell. The size is 1200 by
  // 800 with no minimum or maximum, and the window starts resizable, focused and visible.
  return shell::WindowDefinition{
      .label = std::move(label),
      .create = true,
      .url = std::move(start),
      .userAgent = std::nullopt,
      .dragDropEnabled = true,
      .center = false,
      .x = std::nullopt,
      .y = std::nullopt,
      .width = 1200.0,
      .height = 800.0,
      .minWidth = std::nullopt,
      .minHeight = std::nullopt,
      .maxWidth = std::nullopt,
      .maxHeight = std::nullopt,
      .preventOverflow = std::nullopt,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .title = std::move(title),
      .fullscreen = false,
      .focus = true,
      .focusable = true,
      .transparent = false,
      .maximized = false,
      .visible = true,
      .decorations = true,
      .alwaysOnBottom = false,
      .alwaysOnTop = false,
      .visibleOnAllWorkspaces = false,
      .contentProtected = false,
      .skipTaskbar = false,
      .windowClassname = std::nullopt,
      .theme = std::nullopt,
      .titleBarStyle = shell::TitleBarStyle::Visible,
      .trafficLightPosition = std::nullopt,
      .hiddenTitle = false,
      .acceptFirstMouse = false,
      .tabbingIdentifier = std::nullopt,
      .additionalBrowserArgs = std::nullopt,
      .shadow = true,
      .windowEffects = std::nullopt,
      .incognito = false,
      .parent = std::nullopt,
      .proxyUrl = std::nullopt,
      .zoomHotkeysEnabled = false,
      .browserExtensionsEnabled = false,
      .useHttpsScheme = false,
      .devtools = std::nullopt,
      .backgroundColor = std::nullopt,
      .backgroundThrottling = std::nullopt,
      .javascriptDisabled = false,
      .allowLinkPreview = true,
      .disableInputAccessoryView = false,
      .dataDirectory = std::nullopt,
      .dataStoreIdentifier = std::nullopt,
      .scrollBarStyle = shell::ScrollBarStyle::Default,
      .activityName = std::nullopt,
      .createdByActivityName = std::nullopt,
      .requestedBySceneIdentifier = std::nullopt,
      .generalAutofillEnabled = true,
  };
}

}  // namespace korvante::detail
