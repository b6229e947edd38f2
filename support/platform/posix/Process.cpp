#include "support/Process.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;

namespace fs = boost::filesystem;

namespace {

// posix_spawn's attribute and file-action objects, released on every path out.
class SpawnSetup {
public:
    SpawnSetup()
    {
        m_ready = ::posix_spawnattr_init(&m_attributes) == 0;
        if (m_ready && ::posix_spawn_file_actions_init(&m_actions) != 0) {
            ::posix_spawnattr_destroy(&m_attributes);
            m_ready = false;
        }
    }
    ~SpawnSetup()
    {
        if (m_ready) {
            ::posix_spawn_file_actions_destroy(&m_actions);
            ::posix_spawnattr_destroy(&m_attributes);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Returns 0 or the errno of the first step that failed.
    int prepare(const fs::path& workingDirectory)
    {
        if (!m_ready) {
            return ENOMEM;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // Every step runs; the first failure is the one reported.
        int error = 0;
        const auto step = [&error](int result) {
            if (error == 0) {
                error = result;
            }
        };
        step(::posix_spawnattr_setflags(&m_attributes,
                                        POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        // The worker thread may run with signals blocked, and an ignored SIGPIPE would be
        // inherited across exec; the started program gets a clean slate.
        step(::posix_spawnattr_setsigmask(&m_attributes, &none));
        step(::posix_spawnattr_setsigdefault(&m_attributes, &all));
        step(::posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0));
        step(::posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0));
        step(::posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0));
        // Not every descriptor of the launcher is close-on-exec (sockets of the download
        // libraries, the log); an inherited one would outlive the launcher in the child.
        step(::posix_spawn_file_actions_addclosefrom_np(&m_actions, 3));
        if (!workingDirectory.empty()) {
            step(::posix_spawn_file_actions_addchdir_np(&m_actions, workingDirectory.c_str()));
        }
        return error;
    }

    StartedProcess spawn(const std::string& program, const std::vector<std::string>& argv)
    {
        std::vector<char*> pointers;
        pointers.reserve(argv.size() + 1);
        for (const std::string& argument : argv) {
            pointers.push_back(const_cast<char*>(argument.c_str()));
        }
        pointers.push_back(nullptr);
        StartedProcess started;
        pid_t pid = -1;
        // glibc's posix_spawn waits until the child has executed the program (or failed to), so
        // a failed chdir or exec comes back here as the result.
        const int error = ::posix_spawn(&pid, program.c_str(), &m_actions, &m_attributes, pointers.data(), environ);
        if (error != 0) {
            started.error = error;
        } else {
            started.pid = pid;
        }
        return started;
    }

private:
    bool m_ready = false;
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
};

StartedProcess Start(const std::string& program, const std::vector<std::string>& argv,
                     const fs::path& workingDirectory)
{
    SpawnSetup setup;
    const int error = setup.prepare(workingDirectory);
    if (error != 0) {
        StartedProcess failed;
        failed.error = error;
        return failed;
    }
    return setup.spawn(program, argv);
}

} // namespace

StartedProcess StartDetachedProcess(const fs::path& program, const std::vector<std::string>& arguments,
                                    const fs::path& workingDirectory)
{
    // The working directory changes before the exec, so a relative program name would be looked
    // up from there; it means the launcher's own current directory.
    const fs::path absolute = program.is_absolute() ? program : fs::absolute(program);
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(absolute.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Start(absolute.string(), argv, workingDirectory);
}

StartedProcess StartDetachedShell(const std::string& script, const std::vector<std::string>& parameters)
{
    std::vector<std::string> argv{"sh", "-c", script, "sh"};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    return Start("/bin/sh", argv, fs::path());
}

// Each step runs whether or not the one before it succeeded, as the Windows sequence joined by
// "&" does; only a directory that cannot be entered stops it, since copying and moving in
// whatever directory the shell happened to start in would damage someone else's files. The
// second lets the old launcher end and free the single-instance lock first.
const char* const kReplaceLauncherScript = "cd -- \"$1\" || exit 1\n"
                                           "sleep 1\n"
                                           "cp -f -- \"$2.tmp\" \"$2\"\n"
                                           "mv -f -- \"$2.tmp\" \"$3\"\n"
                                           "chmod +x -- \"$2\" \"$3\"\n"
                                           "exec \"./$3\"\n";

StartedProcess StartLauncherReplacement(const fs::path& launcherDir, const std::string& exeName,
                                        const std::string& installedName)
{
    return StartDetachedShell(kReplaceLauncherScript, {launcherDir.string(), exeName, installedName});
}

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

fs::path RunningProgramPath()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
        return fs::path();
    }
    return fs::path(std::string(buffer, static_cast<size_t>(length)));
}

bool SystemIs64Bit()
{
    struct utsname name;
    if (::uname(&name) != 0) {
        return false;
    }
    return IsMachine64Bit(name.machine);
}

void MakeExecutable(const fs::path& program)
{
    struct stat info;
    if (::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) == 0) {
        (void)::chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR);
    }
}
