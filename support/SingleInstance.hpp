#pragma once
// The machine-wide lock that lets one launcher run at a time.
//
// The lock is a Unix socket bound to the name in the abstract namespace: one name per machine
// (per network namespace), seen by every user, and freed by the kernel when the holder ends
// however it ends, so a crashed launcher never blocks the next one. The socket is close-on-exec,
// so programs the launcher starts do not inherit the lock.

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
    int m_fd = -1;
    State m_state = State::Unavailable;
};
