#include "tests/common/Nginx.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace {

const char* const kLoopback = "127.0.0.1";
const auto kStartLimit = std::chrono::seconds(10);
const int kStartAttempts = 5;

bool Accepts(unsigned short port)
{
    namespace ip = boost::asio::ip;
    boost::asio::io_context context;
    ip::tcp::socket socket(context);
    boost::system::error_code error;
    (void)socket.connect(ip::tcp::endpoint(ip::make_address_v4(kLoopback), port), error);
    return !error;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// nginx takes a quoted string as one argument; the paths here come from the temporary
// directory and the test, never with a quote in them. nginx is a Linux program: under Wine it
// gets the Unix name of each.
std::string Quoted(const fs::path& path)
{
    return "\"" + UnixPath(path) + "\"";
}

std::string NginxProgram()
{
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (UnixProgramExists(candidate)) {
            return candidate;
        }
    }
    return "/usr/sbin/nginx"; // missing: its start fails and says so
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
    // As root nginx would otherwise serve as "nobody", who may not read the test's files; run by
    // anyone else it ignores the line (with a warning).
    config << "user root;\n";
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
    m_child = std::make_unique<UnixChild>(std::vector<std::string>{
        program, "-p", UnixPath(dir) + "/", "-e", UnixPath(dir / "error.log"), "-c", UnixPath(configPath)});
    m_port = port;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_child->ended()) {
            m_child->stop();
            m_child.reset();
            failure = ReadText(dir / "error.log");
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
    if (m_child) {
        (void)m_child->stop();
        m_child.reset();
    }
}
