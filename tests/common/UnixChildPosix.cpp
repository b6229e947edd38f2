/*
 * Runs the program as a forked child whose standard output goes into a pipe. A reader thread
 * copies the pipe into the Runner's output until end of file, then marks the output closed. stop
 * signals and reaps the child, then joins the reader; it does this once, and the destructor calls
 * it.
 */
#include "tests/common/UnixChildRunner.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

UnixChild::Runner::Runner(const std::vector<std::string>& arguments)
{
    // execv takes non-const char pointers, so the arguments are copied and pointed into; the
    // copies must outlive the execv call.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // The parent's pid is read before fork so the child can tell whether the parent died before
    // prctl took effect; getppid then differs and the child quits.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and exec. A test that dies must not leave a
        // server behind.
        (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        (void)::dup2(pipeFds[1], STDOUT_FILENO);
        // Sockets of the test (listeners of scripted servers) must not live on in the program.
        (void)::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (m_pid < 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("fork failed");
    }
    m_reader = std::thread([this, fd = pipeFds[0]]() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero means every copy of the write end is closed, including copies held by anything
            // the program started.
            if (got <= 0) {
                break;
            }
            append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        closeOutput();
    });
}

UnixChild::Runner::~Runner()
{
    (void)stop();
}

UnixExit UnixChild::Runner::stop()
{
    if (m_stopped) {
        return m_exit;
    }
    m_stopped = true;
    if (m_pid > 0) {
        (void)::kill(m_pid, SIGTERM);
        int status = 0;
        bool ended = false;
        // Polls every 10 ms, up to 500 times, which is about five seconds, before falling back to
        // SIGKILL.
        for (int waited = 0; waited < 500 && !ended; ++waited) {
            ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended) {
                ::usleep(10000);
            }
        }
        if (!ended) {
            (void)::kill(m_pid, SIGKILL);
            (void)::waitpid(m_pid, &status, 0);
        }
        m_exit.exited = WIFEXITED(status);
        // Example: exit status 3 gives exited true and code 3; death by SIGTERM gives exited false
        // and code 15.
        m_exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        m_pid = -1;
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    return m_exit;
}

std::string UnixPath(const boost::filesystem::path& path)
{
    return boost::filesystem::absolute(path).string();
}

bool UnixProgramExists(const std::string& unixPath)
{
    return ::access(unixPath.c_str(), X_OK) == 0;
}

std::string UnixProgramDir()
{
    return std::string(LAUNCHER_UNIX_BINARY_DIR) + "/bin";
}

bool UnderWine()
{
    return false;
}
