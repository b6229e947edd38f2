#pragma once
// Window or console. Decided before any QApplication exists: Qt ends the process when it finds
// no display, so the launcher must know there is one first.

enum class FrontEnd { Window, Console };

// The window when QT_QPA_PLATFORM names a platform (the user chose one, "offscreen" included),
// when DISPLAY names an X server that accepts a connection, or when WAYLAND_DISPLAY names a
// compositor that accepts one and Qt has its Wayland platform (then QT_QPA_PLATFORM is set to
// "wayland" for Qt). Otherwise the console. When the X server decided it, that connection stays
// open until the process ends.
FrontEnd ChooseFrontEnd();

// Whether the X server named like DISPLAY accepts a connection (xcb_connect, with the user's
// authority file), disconnecting at once.
bool XServerAccepts(const char* display);
