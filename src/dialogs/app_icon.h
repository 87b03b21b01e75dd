// The application icon (icon 128 of the original design): the window's icon,
// the tray icon and the about box's picture. Drawn, not loaded, so the
// program needs no file beside it.
//
// Thread-safety: user-interface thread only (needs the application object).
#pragma once

#include <QIcon>

QIcon AppIcon();
