#pragma once
// Sets an environment variable for one test and puts it back (the C runtime's copy, which
// getenv, the time zone and the locale read; on Windows through _putenv_s).

#include <cstdlib>
#include <string>

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        m_old = m_had ? old : "";
        Set(name, value);
    }
    ~ScopedEnvironment()
    {
        if (m_had) {
            Set(m_name, m_old.c_str());
        } else {
            Unset(m_name);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void Set(const char* name, const char* value)
    {
#ifdef _WIN32
        (void)::_putenv_s(name, value);
#else
        (void)::setenv(name, value, 1);
#endif
    }
    static void Unset(const char* name)
    {
#ifdef _WIN32
        (void)::_putenv_s(name, ""); // an empty value removes it there
#else
        (void)::unsetenv(name);
#endif
    }

    const char* m_name;
    bool m_had = false;
    std::string m_old;
};
