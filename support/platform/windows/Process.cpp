#include "support/Process.hpp"

#include <boost/filesystem/operations.hpp>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

StartedProcess Execute(const std::wstring& file, const std::wstring& parameters, const fs::path& directory,
                       int show)
{
    SHELLEXECUTEINFOW info{};
    // The size of the structure in this build: 60 bytes only in a 32-bit process.
    info.cbSize = sizeof(info);
    // The process handle is asked for only to learn the started process's id, and closed at once;
    // no dialog of the shell may wait for a player, and the start completes before the call
    // returns (the launcher ends right after it).
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    const std::wstring workingDirectory = directory.native();
    info.lpDirectory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    info.nShow = show;
    StartedProcess started;
    if (!::ShellExecuteExW(&info)) {
        started.error = static_cast<int>(::GetLastError());
        if (started.error == 0) {
            started.error = ERROR_FILE_NOT_FOUND;
        }
        return started;
    }
    if (info.hProcess != nullptr) {
        started.pid = ::GetProcessId(info.hProcess);
        ::CloseHandle(info.hProcess);
    }
    if (started.pid <= 0) {
        started.pid = 0x7FFFFFFF; // started through a document's program: no process of its own to name
    }
    return started;
}

// The command shell of the system itself: a "cmd.exe" in the game directory, which a manifest
// could put there, is never the one started.
std::wstring SystemShell()
{
    wchar_t directory[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return L"cmd.exe";
    }
    return std::wstring(directory, length) + L"\\cmd.exe";
}

std::wstring Wide(const std::string& utf8)
{
    return fs::path(utf8).wstring();
}

} // namespace

StartedProcess StartDetachedProcess(const fs::path& program, const std::vector<std::string>& arguments,
                                    const fs::path& workingDirectory)
{
    // The working directory changes before the start, so a relative program name would be looked
    // up from there; it means the launcher's own current directory.
    fs::path absolute = program.is_absolute() ? program : fs::absolute(program);
    // One argument is the whole parameter text, neither quoted nor split: the updater reads its
    // command line as it stands.
    std::wstring parameters;
    for (const std::string& argument : arguments) {
        if (!parameters.empty()) {
            parameters += L' ';
        }
        parameters += Wide(argument);
    }
    return Execute(absolute.make_preferred().native(), parameters, fs::path(workingDirectory).make_preferred(),
                   SW_SHOWNORMAL);
}

std::wstring ReplacementCommandText(const std::string& exeName, const std::string& installedName)
{
    // Every step names its files by the full path, and the directory comes from the environment:
    // a "%", "^", "&" or parenthesis in it is then a value inside quotes, never command text, and
    // a directory that is gone makes every step find nothing instead of working wherever the
    // shell started. Windows will not replace a running program, so the move is tried about
    // once a second (ping) until the old launcher has ended, for half a minute at most; the copy
    // follows a move that succeeded, so "Launcher.exe" is never newer than "Verudizi.exe". A
    // move that never succeeds leaves both as they were, and the next run fetches the new
    // launcher again. The new launcher starts in its directory.
    const std::wstring dir = L"%" + std::wstring(kReplaceDirectoryVariable) + L"%";
    const std::wstring temporary = L"\"" + dir + L"\\" + Wide(exeName) + L".tmp\"";
    const std::wstring exe = L"\"" + dir + L"\\" + Wide(exeName) + L"\"";
    const std::wstring installed = L"\"" + dir + L"\\" + Wide(installedName) + L"\"";
    return L" /c if exist " + temporary + L" ((for /l %n in (1,1,30) do @if exist " + temporary +
           L" (ping -n 2 127.0.0.1 >nul & move /y " + temporary + L" " + installed + L" >nul && copy /y " +
           installed + L" " + exe + L" >nul)) & start \"\" /d \"" + dir + L"\" " + installed + L")";
}

StartedProcess StartLauncherReplacement(const fs::path& launcherDir, const std::string& exeName,
                                        const std::string& installedName)
{
    // The shell inherits this process's environment; the launcher ends right after the start.
    if (!::SetEnvironmentVariableW(kReplaceDirectoryVariable, fs::path(launcherDir).make_preferred().c_str())) {
        StartedProcess failed;
        failed.error = static_cast<int>(::GetLastError());
        return failed;
    }
    return Execute(SystemShell(), ReplacementCommandText(exeName, installedName), fs::path(), SW_HIDE);
}

std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/)
{
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* const wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(length > 0 ? static_cast<size_t>(length) : 1, '\0');
        if (length > 0) {
            (void)::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &utf8[0], length, nullptr, nullptr);
        }
        utf8.pop_back(); // the terminating zero
        arguments.push_back(std::move(utf8));
    }
    (void)::LocalFree(wide);
    return arguments;
}

fs::path RunningProgramPath()
{
    // A path longer than MAX_PATH comes back cut, with ERROR_INSUFFICIENT_BUFFER: grow and ask
    // again rather than work in the directory of a cut name.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (int tries = 0; tries < 6; ++tries) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return fs::path();
        }
        if (length < buffer.size()) {
            return fs::path(std::wstring(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 4);
    }
    return fs::path();
}

bool SystemIs64Bit()
{
#ifdef _WIN64
    // A 64-bit program runs only on 64-bit Windows; IsWow64Process would say false here.
    return true;
#else
    using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32");
    const auto isWow64Process =
        kernel != nullptr ? reinterpret_cast<IsWow64ProcessFunction>(
                                reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process")))
                          : nullptr;
    BOOL wow64 = FALSE;
    if (isWow64Process != nullptr) {
        (void)isWow64Process(::GetCurrentProcess(), &wow64);
    }
    return wow64 != FALSE;
#endif
}

void MakeExecutable(const fs::path&)
{
    // Every file may be started on Windows.
}
