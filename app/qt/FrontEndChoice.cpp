#include "app/qt/FrontEndChoice.hpp"

#include <QFileInfo>
#include <QLibraryInfo>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

bool IsSet(const char* value)
{
    return value != nullptr && value[0] != '\0';
}

// A Wayland display is a socket: an absolute path, or a name in XDG_RUNTIME_DIR.
bool WaylandServerAccepts(const char* display)
{
    std::string path = display;
    if (path[0] != '/') {
        const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
        if (!IsSet(runtimeDir)) {
            return false;
        }
        path = std::string(runtimeDir) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return accepted;
}

bool QtHasWayland()
{
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    return QFileInfo::exists(plugins + QStringLiteral("/platforms/libqwayland-generic.so"));
}

} // namespace

bool XServerAccepts(const char* display)
{
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool accepted = connection != nullptr && xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return accepted;
}

namespace {

// An X server whose last client leaves resets itself and refuses connections for a moment (a
// bare Xvfb does). The probe that chose the window therefore stays connected for the life of
// the process, so that Qt's own connection, made right after, never meets that reset.
bool HoldXConnection(const char* display)
{
    static xcb_connection_t* held = nullptr;
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    if (held != nullptr) {
        xcb_disconnect(held);
    }
    held = connection;
    return true;
}

} // namespace

FrontEnd ChooseFrontEnd()
{
    if (IsSet(std::getenv("QT_QPA_PLATFORM"))) {
        return FrontEnd::Window;
    }
    const char* x11 = std::getenv("DISPLAY");
    if (IsSet(x11) && HoldXConnection(x11)) {
        return FrontEnd::Window;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (IsSet(wayland) && WaylandServerAccepts(wayland) && QtHasWayland()) {
        // Qt would otherwise try X11 first, which was just found missing, and end the process.
        ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        return FrontEnd::Window;
    }
    return FrontEnd::Console;
}
