#pragma once
// Standard output and error of the Windows launcher, a GUI program that Windows starts without a
// console. std::cout and std::cerr go, each on its own:
//  - to the file or pipe the parent gave as the standard handle (bytes as written: UTF-8);
//  - otherwise to a console, when one is wanted: the console of the parent (a command prompt
//    the launcher was started from), or a new one for the console front end. Texts are written
//    as UTF-16 (WriteConsoleW), so Chinese shows whatever the console's code page; the console
//    front end's "erase to the end of the line" is done through the console's own calls, which
//    every Windows console has, rather than sent as an escape sequence older ones would print;
//  - otherwise into memory (the first kCaptureLimit bytes), for showCaptured.

#include <cstddef>
#include <memory>
#include <streambuf>

class ConsoleStreams {
public:
    enum class Console {
        None,        // never attach: a window run started without options
        Parent,      // the console of the process that started this one, if it has one
        ParentOrNew, // that, or a new console when there is none (--console)
    };
    static constexpr std::size_t kCaptureLimit = 64 * 1024;

    explicit ConsoleStreams(Console console);
    // Points std::cout and std::cerr back at what they had.
    ~ConsoleStreams();
    ConsoleStreams(const ConsoleStreams&) = delete;
    ConsoleStreams& operator=(const ConsoleStreams&) = delete;

    // Whether a console takes the output (attached to, or made).
    bool hasConsole() const { return m_hasConsole; }
    // What was written while it had nowhere to go, in a message box with no owner: the
    // information icon for exit code 0 (--help, --version), the error icon otherwise. Nothing
    // when nothing was kept.
    void showCaptured(int exitCode);

    class Buffer;

private:
    std::unique_ptr<Buffer> m_out;
    std::unique_ptr<Buffer> m_err;
    std::streambuf* m_previousOut = nullptr;
    std::streambuf* m_previousErr = nullptr;
    bool m_hasConsole = false;
};
