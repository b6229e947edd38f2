// The program Verudizi.exe as it is built for Windows: a GUI program whose resources carry the
// manifest, the version and the icon, and which still answers on the command line: through the
// standard handles it is given, or in a box when it has none and no console to join.

#include "app/windows/WideText.hpp"
#include "support/Defaults.hpp"
#include "tests/app/windows/WindowsTestSupport.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <winver.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring ProgramPath()
{
    // Built beside the test program.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A length equal to the buffer size means the path was cut, so the buffer doubles, 260 to
        // 520 and on, until the whole path fits.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Without any separator find_last_of gives npos, npos + 1 wraps to 0, and the result is the
    // bare program name.
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"Verudizi.exe";
}

struct ProgramRun {
    // Stays STILL_ACTIVE when the process does not end within the wait, so a hung run fails the
    // exit-code check.
    DWORD exitCode = STILL_ACTIVE;
    std::string out;
    std::string err;
};

// Reads a pipe to its end on a thread of its own.
class PipeReader {
public:
    // Reading starts in the constructor; m_text is declared before m_thread, so it is built before
    // the thread appends. The thread closes the read end once ReadFile fails or reads nothing,
    // which happens when every write end is closed.
    explicit PipeReader(HANDLE pipe)
        : m_thread([this, pipe] {
              char buffer[4096];
              DWORD got = 0;
              while (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
                  m_text.append(buffer, got);
              }
              (void)CloseHandle(pipe);
          })
    {
    }
    // Must be called before destruction, since destroying a joinable std::thread ends the program.
    std::string finish()
    {
        m_thread.join();
        return m_text;
    }

private:
    std::string m_text;
    std::thread m_thread;
};

struct ProcessHandles {
    PROCESS_INFORMATION info{};
    // Ends a process still running when the handles go out of scope, so a failed assertion leaves
    // no program behind; 99 marks such an end.
    ~ProcessHandles()
    {
        if (info.hProcess != nullptr) {
            if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) {
                (void)TerminateProcess(info.hProcess, 99);
            }
            (void)CloseHandle(info.hProcess);
            (void)CloseHandle(info.hThread);
        }
    }
};

bool Start(const std::wstring& arguments, STARTUPINFOW& startup, DWORD flags, bool inherit,
           ProcessHandles& process)
{
    // The path is quoted in case it holds spaces. The command line is a local copy because
    // CreateProcessW may write into the buffer it is given.
    std::wstring commandLine = L"\"" + ProgramPath() + L"\" " + arguments;
    return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                          &startup, &process.info) != 0;
}

// Runs the program with pipes as its standard output and error.
ProgramRun RunWithPipes(const std::wstring& arguments)
{
    ProgramRun run;
    // Both ends start inheritable, and the read ends are made non-inheritable right after, so only
    // the write ends reach the child.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0) ||
        !CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
        return run;
    }
    (void)SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    (void)SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    ProcessHandles process;
    // The parent closes its write ends right after the start, leaving the child with the only
    // ones, so each reader reaches its end when the child exits or is terminated.
    const bool started = Start(arguments, startup, 0, true, process);
    (void)CloseHandle(outWrite);
    (void)CloseHandle(errWrite);
    PipeReader out(outRead);
    PipeReader err(errRead);
    if (started && WaitForSingleObject(process.info.hProcess, 60000) == WAIT_OBJECT_0) {
        (void)GetExitCodeProcess(process.info.hProcess, &run.exitCode);
    }
    if (started) {
        (void)TerminateProcess(process.info.hProcess, 99); // only when it hung; ends the pipes
    }
    run.out = out.finish();
    run.err = err.finish();
    return run;
}

// The visible top-level dialog-class window of a process.
HWND FindProcessDialog(DWORD processId)
{
    // EnumWindows passes a single LPARAM, so the process id and the result travel together in this
    // struct through the captureless callback.
    struct Search {
        DWORD processId;
        HWND found;
    } search{processId, nullptr};
    (void)EnumWindows(
        [](HWND hwnd, LPARAM context) CALLBACK -> BOOL {
            Search& search = *reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            (void)GetWindowThreadProcessId(hwnd, &owner);
            wchar_t className[32] = {};
            (void)GetClassNameW(hwnd, className, 32);
            // #32770 is the class of standard dialog windows, which a message box uses; returning
            // FALSE stops the enumeration at the first match.
            if (owner != search.processId || std::wstring(className) != L"#32770" || !IsWindowVisible(hwnd)) {
                return TRUE;
            }
            search.found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A resource of the program file, read without running it.
class ProgramResources {
public:
    // Mapped only as data and image resource, so none of the program's code runs while its
    // resources can still be found.
    ProgramResources()
        : m_module(LoadLibraryExW(ProgramPath().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
    }
    ~ProgramResources()
    {
        if (m_module != nullptr) {
            (void)FreeLibrary(m_module);
        }
    }
    bool loaded() const { return m_module != nullptr; }
    std::string bytes(LPCWSTR type, LPCWSTR name) const
    {
        const HRSRC found = FindResourceW(m_module, name, type);
        if (found == nullptr) {
            return std::string();
        }
        // The pointer is into the mapped file; its bytes are copied into the string, which stays
        // valid after the module is freed.
        const char* data = static_cast<const char*>(LockResource(LoadResource(m_module, found)));
        return std::string(data, SizeofResource(m_module, found));
    }

private:
    HMODULE m_module;
};

TEST(WindowsProgram, IsAGuiProgramWithItsManifestVersionAndIcon)
{
    // The subsystem in the file's own header: no console window of its own.
    const HMODULE image = LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, image) << Utf8FromWide(ProgramPath());
    // A handle loaded as a data file carries flag bits in its low bits; clearing them gives the
    // mapped file's first byte, where the DOS header lies.
    const BYTE* base = reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(image) & ~ULONG_PTR{3});
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    EXPECT_EQ(IMAGE_SUBSYSTEM_WINDOWS_GUI, nt->OptionalHeader.Subsystem);
    (void)FreeLibrary(image);

    ProgramResources resources;
    ASSERT_TRUE(resources.loaded());
    const std::string manifest = resources.bytes(RT_MANIFEST, MAKEINTRESOURCEW(1));
    // Each wanted text is looked up as a substring, so attribute order and the rest of the
    // manifest may differ freely.
    for (const char* wanted : {"level=\"requireAdministrator\"", "uiAccess=\"false\"",
                               "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                               ">PerMonitorV2, PerMonitor<", ">true/pm<"}) {
        EXPECT_NE(std::string::npos, manifest.find(wanted)) << wanted << " not in the manifest:\n"
                                                            << manifest;
    }
    EXPECT_FALSE(resources.bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(128)).empty()) << "no icon 128";
    EXPECT_FALSE(resources.bytes(RT_DIALOG, MAKEINTRESOURCEW(102)).empty()) << "no template 102";

    // The version resource says the project's version, as --version does.
    const std::wstring path = ProgramPath();
    DWORD ignored = 0;
    std::vector<BYTE> version(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    ASSERT_FALSE(version.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(version.size()), version.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(version.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    std::ostringstream numbers;
    // Only the first three parts are compared: dwFileVersionMS 0x00010002 with dwFileVersionLS
    // 0x00030004 gives "1.2.3", and the fourth part is dropped.
    numbers << HIWORD(fixed->dwFileVersionMS) << "." << LOWORD(fixed->dwFileVersionMS) << "."
            << HIWORD(fixed->dwFileVersionLS);
    EXPECT_EQ(kLauncherVersion, numbers.str());
    // The string table key must match the one in the resource exactly, or the lookup fails and the
    // assertion stops the test.
    wchar_t* text = nullptr;
    ASSERT_TRUE(VerQueryValueW(version.data(), L"\\StringFileInfo\\080404b0\\FileVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(kLauncherVersion, Utf8FromWide(text));
    ASSERT_TRUE(VerQueryValueW(version.data(), L"\\StringFileInfo\\080404b0\\OriginalFilename",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(kLauncherInstalledName, Utf8FromWide(text));
}

// Given standard handles (a pipe, a file), the program answers through them, as on Linux.
TEST(WindowsProgram, AnswersThroughTheHandlesItIsGiven)
{
    struct Case {
        const wchar_t* arguments;
        DWORD exitCode;
        const char* out; // found in standard output
        const char* err; // found in standard error
    };
    const std::string versionLine = kLauncherInstalledName + " " + kLauncherVersion + "\n";
    const std::vector<Case> cases = {
        {L"--version", 0, versionLine.c_str(), ""},
        {L"--help", 0, "--console", ""},
        {L"-h", 0, "Usage: Verudizi.exe [--console] [--verify]", ""},
        {L"--limit-rate", 1, "", "Verudizi.exe: --limit-rate needs a rate"},
        {L"--limit-rate=fast", 1, "", "not a rate: \"fast\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8FromWide(c.arguments));
        const ProgramRun run = RunWithPipes(c.arguments);
        EXPECT_EQ(c.exitCode, run.exitCode);
        EXPECT_NE(std::string::npos, run.out.find(c.out)) << run.out;
        EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
        // find("") returns 0 and always passes, so an empty expected error is checked here as
        // exactly empty.
        if (c.err[0] == '\0') {
            EXPECT_EQ("", run.err);
        }
    }
}

// Started with no standard handles and no console (from a shortcut with options), it shows
// what it would have printed in a box.
TEST(WindowsProgram, WithNowhereToWriteTheAnswerIsABox)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // STARTF_USESTDHANDLES with all three handles left null gives the program no standard handles
    // at all.
    startup.dwFlags = STARTF_USESTDHANDLES; // all three null
    ProcessHandles process;
    // Detached: no console to join either.
    ASSERT_TRUE(Start(L"--version", startup, DETACHED_PROCESS, false, process));
    HWND box = nullptr;
    // The search is repeated through WaitUntil for up to 30 seconds, since the box appears only
    // some time after the program starts.
    ASSERT_TRUE(
        WaitUntil([&] { return (box = FindProcessDialog(process.info.dwProcessId)) != nullptr; }, 30000))
        << "no box";
    EXPECT_EQ(WideFromUtf8(kLauncherInstalledName), WindowText(box));
    const std::wstring text = MessageBoxText(box);
    EXPECT_NE(std::wstring::npos, text.find(WideFromUtf8(kLauncherInstalledName + " " + kLauncherVersion)))
        << Utf8FromWide(text);
    // The program must still be running while its box is up; it exits only after the box is
    // answered.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(process.info.hProcess, 0))
        << "ended before the box was closed";

    (void)PostMessageW(box, WM_COMMAND, IDOK, 0);
    // Posting IDOK as a command closes the box as pressing OK would, and the program then has 30
    // seconds to exit with 0.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.info.hProcess, 30000));
    DWORD code = STILL_ACTIVE;
    (void)GetExitCodeProcess(process.info.hProcess, &code);
    EXPECT_EQ(0u, code);
}

} // namespace
