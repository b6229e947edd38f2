#include "tests/common/Nginx.hpp"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

const char* const kLoopback = "127.0.0.1";
const auto kStartLimit = std::chrono::seconds(10);
const auto kStopLimit = std::chrono::seconds(5);
const int kStartAttempts = 5;

sockaddr_in LoopbackAddress(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool Accepts(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in address = LoopbackAddress(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// nginx takes a quoted string as one argument; the paths here come from the temporary
// directory and the test, never with a quote in them.
std::string Quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

std::string NginxProgram()
{
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "nginx"; // left to PATH
}

} // namespace

Nginx::Nginx(const fs::path& docRoot) : m_docRoot(fs::absolute(docRoot))
{
    m_directory = fs::temp_directory_path() / fs::unique_path("launcher-nginx-%%%%-%%%%-%%%%");
    fs::create_directories(m_directory / "temp");

    // The port is free when chosen but may be taken before nginx binds it; then another one.
    std::string failure;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (startOn(UnusedLoopbackPort(), failure)) {
            return;
        }
    }
    boost::system::error_code ignored;
    fs::remove_all(m_directory, ignored);
    throw std::runtime_error("nginx did not start: " + failure);
}

Nginx::~Nginx()
{
    stop();
    boost::system::error_code ignored;
    fs::remove_all(m_directory, ignored);
}

std::string Nginx::hostPort() const
{
    return std::string(kLoopback) + ":" + std::to_string(m_port);
}

std::string Nginx::accessLog() const
{
    return ReadText(m_directory / "access.log");
}

bool Nginx::waitForAccessLog(const std::string& text) const
{
    for (int i = 0; i < 500; ++i) {
        if (accessLog().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool Nginx::startOn(unsigned short port, std::string& failure)
{
    const fs::path dir = m_directory;
    const fs::path temp = dir / "temp";
    std::ostringstream config;
    // One process, no daemon: it is our child, and nothing is left behind when it ends.
    config << "daemon off;\n"
           << "master_process off;\n"
           << "pid " << Quoted(dir / "nginx.pid") << ";\n"
           << "error_log " << Quoted(dir / "error.log") << " warn;\n";
    if (::geteuid() == 0) {
        // As root nginx would otherwise serve as "nobody", who may not read the test's files.
        config << "user root;\n";
    }
    config << "events { worker_connections 64; }\n"
           << "http {\n"
           << "  default_type application/octet-stream;\n"
           << "  sendfile on;\n"
           << "  log_format launcher '$request \"$http_range\" $status $body_bytes_sent';\n"
           << "  access_log " << Quoted(dir / "access.log") << " launcher;\n"
           << "  client_body_temp_path " << Quoted(temp / "body") << ";\n"
           << "  proxy_temp_path " << Quoted(temp / "proxy") << ";\n"
           << "  fastcgi_temp_path " << Quoted(temp / "fastcgi") << ";\n"
           << "  uwsgi_temp_path " << Quoted(temp / "uwsgi") << ";\n"
           << "  scgi_temp_path " << Quoted(temp / "scgi") << ";\n"
           << "  server {\n"
           << "    listen " << kLoopback << ":" << port << ";\n"
           << "    root " << Quoted(m_docRoot) << ";\n"
           << "    location / { }\n"
           << "  }\n"
           << "}\n";
    const fs::path configPath = dir / "nginx.conf";
    {
        std::ofstream out(configPath.string(), std::ios::trunc);
        out << config.str();
    }

    const std::string program = NginxProgram();
    const std::string prefix = dir.string() + "/";
    const std::string configArg = configPath.string();
    const std::string errorLog = (dir / "error.log").string();
    const std::string output = (dir / "output.log").string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        failure = "fork failed";
        return false;
    }
    if (pid == 0) {
        // A test that dies must not leave a server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp(program.c_str(), program.c_str(), "-p", prefix.c_str(), "-e", errorLog.c_str(), "-c",
                 configArg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    m_pid = pid;
    m_port = port;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            failure = ReadText(dir / "error.log") + ReadText(dir / "output.log");
            return false;
        }
        if (Accepts(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failure = "no answer on port " + std::to_string(port) + "\n" + ReadText(dir / "error.log");
    stop();
    return false;
}

void Nginx::stop()
{
    if (m_pid <= 0) {
        return;
    }
    (void)::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid || (done < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)::kill(m_pid, SIGKILL);
            (void)::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}
