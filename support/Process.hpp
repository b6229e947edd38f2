#pragma once
// Starting other programs that outlive the launcher (POSIX back end).
//
// A started program runs in a session of its own (setsid), so closing the launcher's terminal
// or ending its process group does not take it along. Its standard streams are /dev/null, every
// other descriptor of the launcher is closed in it, its signal mask is empty and every signal
// has its default action. Nothing waits for it: the launcher ends right after the start, and the
// system adopts the child. Callers that stay alive (tests) may waitpid() on the returned id.

#include <boost/filesystem/path.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

struct StartedProcess {
    pid_t pid = -1;
    int error = 0; // errno of the failed start; 0 when the program was executed

    explicit operator bool() const { return pid > 0; }
};

// Executes program with argv[0] = the program path followed by arguments, each passed as one
// argument exactly as given (never split, never seen by a shell). workingDirectory empty: the
// launcher's own current directory. Succeeds only when the program was executed: a missing
// program, one without execute permission or a working directory that cannot be entered all
// report their errno.
StartedProcess StartDetachedProcess(const boost::filesystem::path& program,
                                    const std::vector<std::string>& arguments,
                                    const boost::filesystem::path& workingDirectory);

// Runs "/bin/sh -c script" with parameters as "$1", "$2", ... ("$0" is "sh"), detached like
// StartDetachedProcess. Values reach the script only as positional parameters, so a directory
// name with quotes, spaces or "$" in it cannot change what the script does.
StartedProcess StartDetachedShell(const std::string& script, const std::vector<std::string>& parameters);
