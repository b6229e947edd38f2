#pragma once
// Starting other programs that outlive the launcher, and what the launcher asks the system about
// itself. The members that call the operating system live in support/platform.
//
// On Linux a started program runs in a session of its own (setsid), so closing the launcher's
// terminal or ending its process group does not take it along. Its standard streams are
// /dev/null, every other descriptor of the launcher is closed in it, its signal mask is empty and
// every signal has its default action. On Windows it is started by ShellExecuteExW, which hands
// it no handle of the launcher's. Nothing waits for it: the launcher ends right after the start.
// Callers that stay alive (tests) may wait for the returned id (waitpid; OpenProcess on Windows).

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct StartedProcess {
    std::int64_t pid = -1;
    int error = 0; // errno (Windows: GetLastError) of the failed start; 0 when it was started

    explicit operator bool() const { return pid > 0; }
};

// The full path of the running program (/proc/self/exe; GetModuleFileNameW); empty when it
// cannot be read.
boost::filesystem::path RunningProgramPath();

// The program's arguments as UTF-8 text, argv[0] first: argv itself on Linux; on Windows the
// wide command line, since argv there is in the system's code page, which cannot hold every name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Whether the system runs 64-bit programs: on Windows a 64-bit build always does, a 32-bit one
// asks IsWow64Process (looked up at run time); on Linux the kernel's machine (uname).
bool SystemIs64Bit();
// Whether a uname machine name belongs to a 64-bit kernel (x86_64, aarch64, ppc64le, s390x...).
bool IsMachine64Bit(std::string_view machine);

// Gives the owner the right to execute program when it lacks it (downloads are written without);
// nothing on Windows, where every file may be started.
void MakeExecutable(const boost::filesystem::path& program);

// Starts the detached command that, in launcherDir and once the running launcher has ended,
// puts "<exeName>.tmp" in place as exeName and as installedName and starts installedName. The
// directory reaches the command as a value, never as command text, so quotes, spaces, "$" or
// "%" in it cannot change what the command does.
StartedProcess StartLauncherReplacement(const boost::filesystem::path& launcherDir, const std::string& exeName,
                                        const std::string& installedName);

// Executes program with argv[0] = the program path followed by arguments, each passed as one
// argument exactly as given (never split, never seen by a shell; on Windows the arguments are
// joined into the one parameter text ShellExecuteExW takes, a single argument as it stands). workingDirectory empty: the
// launcher's own current directory. Succeeds only when the program was executed: a missing
// program, one without execute permission or a working directory that cannot be entered all
// report their errno.
StartedProcess StartDetachedProcess(const boost::filesystem::path& program,
                                    const std::vector<std::string>& arguments,
                                    const boost::filesystem::path& workingDirectory);

#ifndef _WIN32
// Runs "/bin/sh -c script" with parameters as "$1", "$2", ... ("$0" is "sh"), detached like
// StartDetachedProcess. Values reach the script only as positional parameters, so a directory
// name with quotes, spaces or "$" in it cannot change what the script does.
StartedProcess StartDetachedShell(const std::string& script, const std::vector<std::string>& parameters);
// The script StartLauncherReplacement runs, with the directory, exeName and installedName as
// "$1", "$2" and "$3".
extern const char* const kReplaceLauncherScript;
#else
// The parameter text of the hidden "cmd.exe" that StartLauncherReplacement starts; the
// directory is read from the environment variable kReplaceDirectoryVariable.
std::wstring ReplacementCommandText(const std::string& exeName, const std::string& installedName);
inline const wchar_t* const kReplaceDirectoryVariable = L"VERUDIZI_LAUNCHER_DIR";
#endif
