#pragma once
// The machine-wide lock that lets one launcher run at a time.
//
// On Windows it is the named mutex itself, in the system-wide namespace ("Global\"), created
// owned; on Linux a Unix socket bound to the name in the abstract namespace: one name per
// machine (per network namespace), seen by every user. Either way the system frees it when the
// holder ends however it ends, so a crashed launcher never blocks the next one, and programs the
// launcher starts do not inherit it.

#include "support/platform/NativeFile.hpp"

#include <string>

class SingleInstance {
public:
    enum class State {
        Acquired,     // this object holds the name
        AlreadyTaken, // another process (or object) holds it
        Unavailable,  // the lock could not be tried; the caller goes on without it
    };

    // The launcher's own lock name.
    static constexpr const char* kLauncherLockName = "Global\\ZELTLauncher";

    explicit SingleInstance(const std::string& name);
    // Releases the name; the launcher never does so and leaves it to the process exit.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    State state() const { return m_state; }

private:
    NativeHandle m_handle; // the socket, or the mutex
    State m_state = State::Unavailable;
};
