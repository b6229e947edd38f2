#include "tests/common/VersionServer.hpp"

#include <boost/filesystem/operations.hpp>

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const char* const kListeningLine = "listening on 127.0.0.1:";

} // namespace

VersionServer::VersionServer(const fs::path& root, const std::vector<std::string>& extraArguments)
{
    const std::string program = std::string(LAUNCHER_BINARY_DIR) + "/bin/version-server";
    if (::access(program.c_str(), X_OK) != 0) {
        throw std::runtime_error(program + " is missing; build the version-server target");
    }
    const std::string rootText = fs::absolute(root).string();
    std::vector<std::string> arguments = {program,       "--root",    rootText, "--listen",
                                          "127.0.0.1:0", "--threads", "2"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        (void)::dup2(pipeFds[1], STDOUT_FILENO);
        // Sockets of the test (listeners of scripted servers) must not live on in the server.
        (void)::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (m_pid < 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("fork failed");
    }
    m_reader = std::thread([this, fd = pipeFds[0]]() { readOutput(fd); });

    std::string portText;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool listening = m_changed.wait_for(lock, std::chrono::seconds(10), [this]() {
            const std::string::size_type at = m_output.find(kListeningLine);
            return m_outputClosed ||
                   (at != std::string::npos && m_output.find('\n', at) != std::string::npos);
        });
        const std::string::size_type at = m_output.find(kListeningLine);
        if (listening && at != std::string::npos) {
            const std::string::size_type start = at + std::string(kListeningLine).size();
            portText = m_output.substr(start, m_output.find('\n', start) - start);
        }
    }
    if (portText.empty()) {
        stop();
        throw std::runtime_error("version-server did not start listening; it printed: " + output());
    }
    m_port = static_cast<unsigned short>(std::stoul(portText));
}

VersionServer::~VersionServer()
{
    stop();
}

std::string VersionServer::hostPort() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

void VersionServer::readOutput(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (got <= 0) {
            m_outputClosed = true;
            m_changed.notify_all();
            break;
        }
        m_output.append(buffer, static_cast<std::size_t>(got));
        m_changed.notify_all();
    }
    ::close(fd);
}

std::string VersionServer::output() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

bool VersionServer::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&]() { return m_output.find(text) != std::string::npos; });
}

std::size_t VersionServer::countInOutput(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t count = 0;
    for (std::string::size_type at = m_output.find(text); at != std::string::npos;
         at = m_output.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

int VersionServer::stop()
{
    if (m_pid > 0) {
        (void)::kill(m_pid, SIGTERM);
        int status = 0;
        bool ended = false;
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
        m_status = status;
        m_pid = -1;
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    return m_status;
}
