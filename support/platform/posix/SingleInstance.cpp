#include "support/SingleInstance.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

SingleInstance::SingleInstance(const std::string& name) : m_handle(-1)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading zero byte puts the name in the abstract namespace: no file, no permissions,
    // and nothing left behind when the holder dies.
    if (name.empty() || name.size() + 1 > sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    m_handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_handle < 0) {
        return;
    }
    if (::bind(m_handle, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        m_state = State::Acquired;
        return;
    }
    m_state = errno == EADDRINUSE ? State::AlreadyTaken : State::Unavailable;
    ::close(m_handle);
    m_handle = -1;
}

SingleInstance::~SingleInstance()
{
    if (m_handle >= 0) {
        ::close(m_handle);
    }
}
