/*
 * Sends std::cout and std::cerr through one Buffer each, picked by what the standard handle leads
 * to. A file or pipe gets the raw bytes. A console gets complete UTF-8 converted to wide text,
 * with "\033[K" carried out by console calls. With no handle at all, the bytes go into one shared
 * Capture, and showCaptured later shows them in a message box. The constructor may first attach
 * the parent's console or make a new one; the destructor flushes and puts the previous buffers
 * back.
 */
#include "app/windows/ConsoleStreams.hpp"

#include "app/windows/WideText.hpp"
#include "support/Defaults.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace {

// The bytes both streams keep while there is no console, in the order they were written.
struct Capture {
    // Guards text, which both buffers append to from any thread.
    std::mutex mutex;
    std::string text;
};

Capture& SharedCapture()
{
    static Capture* const capture = new Capture; // written until the process ends
    return *capture;
}

// A standard handle that leads somewhere: a console, a file, a pipe.
bool Usable(HANDLE handle)
{
    // GetFileType gives FILE_TYPE_UNKNOWN for a handle that leads nowhere.
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

bool IsConsole(HANDLE handle)
{
    DWORD mode = 0;
    // Only a console handle has a console mode; files and pipes fail here and get the File kind.
    return GetConsoleMode(handle, &mode) != 0;
}

// How many leading bytes of text end on a whole UTF-8 sequence; the rest waits for its bytes.
std::size_t CompleteUtf8Prefix(const std::string& text)
{
    const std::size_t size = text.size();
    // Example: text ending in E4 B8 (two bytes of a three-byte sequence). At back 1, B8 is a
    // continuation byte; at back 2, E4 leads a length of 3, which is more than 2, so size-2 is
    // returned and both bytes wait. Ending in E4 B8 AD gives length 3 at back 3, so the whole text
    // is returned.
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        const unsigned char byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) {
            continue; // a continuation byte: look further back for its lead
        }
        std::size_t length = 1;
        if ((byte & 0xE0) == 0xC0) {
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
        }
        // An ASCII byte, or a byte that cannot lead a sequence, counts as length 1 and keeps the
        // whole text.
        return length > back ? size - back : size;
    }
    return size; // not UTF-8 at its end; shown as it converts
}

} // namespace

class ConsoleStreams::Buffer : public std::streambuf {
public:
    enum class Kind { File, Console, Capture };

    Buffer(Kind kind, HANDLE handle) : m_kind(kind), m_handle(handle) {}

protected:
    // No put area is ever set, so every single character comes here and joins the pending bytes. A
    // bare eof is answered with success and writes nothing.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char byte = traits_type::to_char_type(c);
        (void)xsputn(&byte, 1);
        return c;
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.append(data, static_cast<std::size_t>(count));
        // Below kWriteAt, bytes stay pending until sync (a flush or std::endl).
        if (m_pending.size() >= kWriteAt) {
            writePending();
        }
        return count;
    }

    int sync() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writePending();
        return 0;
    }

private:
    static constexpr std::size_t kWriteAt = 8192;
    static constexpr const char* kEraseToEndOfLine = "\033[K";

    void writePending()
    {
        switch (m_kind) {
        case Kind::File:
            writeBytes(m_pending);
            m_pending.clear();
            break;
        case Kind::Capture: {
            Capture& capture = SharedCapture();
            std::lock_guard<std::mutex> lock(capture.mutex);
            // The min keeps the subtraction from wrapping when text is already full. Bytes past
            // kCaptureLimit are dropped: with 3 bytes of room and 10 pending, 3 are kept.
            const std::size_t room = kCaptureLimit - std::min(kCaptureLimit, capture.text.size());
            capture.text.append(m_pending, 0, std::min(room, m_pending.size()));
            m_pending.clear();
            break;
        }
        case Kind::Console: {
            // Only whole UTF-8 sequences are converted. A trailing partial one stays in m_pending,
            // so a character split across two writes is converted whole.
            std::string complete = m_pending.substr(0, CompleteUtf8Prefix(m_pending));
            m_pending.erase(0, complete.size());
            std::size_t start = 0;
            // Each "\033[K" is cut out of the text. The text before it is written, then the rest
            // of the cursor's line is blanked: "a\033[Kb" writes "a", erases, then writes "b".
            for (;;) {
                const std::size_t erase = complete.find(kEraseToEndOfLine, start);
                writeConsole(
                    complete.substr(start, erase == std::string::npos ? std::string::npos : erase - start));
                if (erase == std::string::npos) {
                    break;
                }
                eraseToEndOfLine();
                start = erase + std::char_traits<char>::length(kEraseToEndOfLine);
            }
            break;
        }
        }
    }

    void writeBytes(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            DWORD written = 0;
            // At most 1 MiB per call, so the count fits a DWORD.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
            if (!WriteFile(m_handle, bytes.data() + done, piece, &written, nullptr) || written == 0) {
                return; // the reader went away: the rest is lost, the launcher goes on
            }
            done += written;
        }
    }

    void writeConsole(const std::string& utf8)
    {
        const std::wstring wide = WideFromUtf8(utf8);
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD written = 0;
            // At most 8192 wide characters per WriteConsoleW call; a failed or empty write stops
            // the loop.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(m_handle, wide.data() + done, piece, &written, nullptr) || written == 0) {
                return;
            }
            done += written;
        }
    }

    void eraseToEndOfLine()
    {
        CONSOLE_SCREEN_BUFFER_INFO info;
        // A cursor at or past the last column leaves nothing to blank.
        if (!GetConsoleScreenBufferInfo(m_handle, &info) || info.dwCursorPosition.X >= info.dwSize.X) {
            return;
        }
        // Fills spaces with the current attributes from the cursor to the end of the line, without
        // moving the cursor.
        const DWORD cells = static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X);
        DWORD done = 0;
        (void)FillConsoleOutputCharacterW(m_handle, L' ', cells, info.dwCursorPosition, &done);
        (void)FillConsoleOutputAttribute(m_handle, info.wAttributes, cells, info.dwCursorPosition, &done);
    }

    const Kind m_kind;
    const HANDLE m_handle;
    std::mutex m_mutex;
    std::string m_pending;
};

namespace {

std::unique_ptr<ConsoleStreams::Buffer> BufferFor(HANDLE handle)
{
    using Kind = ConsoleStreams::Buffer::Kind;
    if (!Usable(handle)) {
        // A Capture buffer never uses its handle.
        return std::make_unique<ConsoleStreams::Buffer>(Kind::Capture, nullptr);
    }
    return std::make_unique<ConsoleStreams::Buffer>(IsConsole(handle) ? Kind::Console : Kind::File, handle);
}

// Makes the console this process is now attached to its standard output and error where the
// parent gave none, for the C runtime's streams as well.
void TakeConsoleHandles(bool outMissing, bool errMissing)
{
    // CONOUT$ opens the screen buffer of the attached console itself, whatever the standard
    // handles are.
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return;
    }
    FILE* reopened = nullptr;
    if (outMissing) {
        (void)SetStdHandle(STD_OUTPUT_HANDLE, console);
        (void)_wfreopen_s(&reopened, L"CONOUT$", L"w", stdout);
    }
    if (errMissing) {
        (void)SetStdHandle(STD_ERROR_HANDLE, console);
        (void)_wfreopen_s(&reopened, L"CONOUT$", L"w", stderr);
    }
}

} // namespace

ConsoleStreams::ConsoleStreams(Console console)
{
    const bool outMissing = !Usable(GetStdHandle(STD_OUTPUT_HANDLE));
    const bool errMissing = !Usable(GetStdHandle(STD_ERROR_HANDLE));
    // Only a missing handle leads to attaching; a redirected stream is kept as it is.
    // Console::None never attaches, and only ParentOrNew makes a new console when the parent has
    // none.
    if ((outMissing || errMissing) && console != Console::None) {
        bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
        if (!attached && console == Console::ParentOrNew) {
            attached = AllocConsole() != 0;
        }
        if (attached) {
            TakeConsoleHandles(outMissing, errMissing);
        }
    }
    // Chosen after attaching, so handles just taken from the console get the Console kind.
    m_out = BufferFor(GetStdHandle(STD_OUTPUT_HANDLE));
    m_err = BufferFor(GetStdHandle(STD_ERROR_HANDLE));
    m_hasConsole = IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) || IsConsole(GetStdHandle(STD_ERROR_HANDLE));
    m_previousOut = std::cout.rdbuf(m_out.get());
    m_previousErr = std::cerr.rdbuf(m_err.get());
    // Clears any error state left by writes made before these buffers were set.
    std::cout.clear();
    std::cerr.clear();
}

ConsoleStreams::~ConsoleStreams()
{
    // Flushed before the old buffers return, so pending bytes reach their handle or the capture
    // while m_out and m_err still exist.
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(m_previousOut);
    std::cerr.rdbuf(m_previousErr);
}

void ConsoleStreams::showCaptured(int exitCode)
{
    std::cout.flush();
    std::cerr.flush();
    std::string text;
    {
        Capture& capture = SharedCapture();
        std::lock_guard<std::mutex> lock(capture.mutex);
        // The swap empties the capture, so a later call shows only what was captured after this
        // one.
        text.swap(capture.text);
    }
    if (text.empty()) {
        return;
    }
    // Exit code 0 gets the information icon, any other code the error icon.
    const UINT icon = exitCode == 0 ? MB_ICONINFORMATION : MB_ICONERROR;
    (void)MessageBoxW(nullptr, WideFromUtf8(text).c_str(), WideFromUtf8(kLauncherInstalledName).c_str(),
                      MB_OK | icon);
}
