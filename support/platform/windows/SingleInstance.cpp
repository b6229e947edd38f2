#include "support/SingleInstance.hpp"

#include "support/Text.hpp"

#include <boost/filesystem/path.hpp>

#include <windows.h>

SingleInstance::SingleInstance(const std::string& name) : m_handle(nullptr)
{
    if (name.empty()) {
        return;
    }
    // Default security and owned by this thread; the handle is not inherited by the programs the
    // launcher starts (bInheritHandle stays false).
    const std::wstring wide = boost::filesystem::path(name).wstring();
    m_handle = ::CreateMutexW(nullptr, TRUE, wide.c_str());
    const DWORD error = ::GetLastError();
    if (m_handle != nullptr && error != ERROR_ALREADY_EXISTS) {
        m_state = State::Acquired;
        return;
    }
    // A mutex made by another user's launcher may not be opened with full access: that is
    // "already running" too.
    m_state = error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED ? State::AlreadyTaken
                                                                             : State::Unavailable;
    if (m_handle != nullptr) {
        ::CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

SingleInstance::~SingleInstance()
{
    if (m_handle != nullptr) {
        ::ReleaseMutex(m_handle);
        ::CloseHandle(m_handle);
    }
}
