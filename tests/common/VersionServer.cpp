#include "tests/common/VersionServer.hpp"

#include <stdexcept>

namespace fs = boost::filesystem;

namespace {

const char* const kListeningLine = "listening on 127.0.0.1:";

} // namespace

std::string VersionServer::Program()
{
    return UnixProgramDir() + "/version-server";
}

VersionServer::VersionServer(const fs::path& root, const std::vector<std::string>& extraArguments)
{
    start("--root", root, extraArguments);
}

VersionServer::VersionServer(ServeReleaseDir, const fs::path& out,
                             const std::vector<std::string>& extraArguments)
{
    start("--release-dir", out, extraArguments);
}

void VersionServer::start(const std::string& option, const fs::path& dir,
                          const std::vector<std::string>& extraArguments)
{
    const std::string program = Program();
    if (!UnixProgramExists(program)) {
        throw std::runtime_error(program + " is missing; build the version-server target");
    }
    // Port 0 lets the system choose a free port, so the real port has to be read back below; extra
    // arguments go after the fixed ones.
    std::vector<std::string> arguments = {program,     option, UnixPath(dir), "--listen", "127.0.0.1:0",
                                          "--threads", "2"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    m_child = std::make_unique<UnixChild>(arguments);

    const auto listening = [](const std::string& output) {
        const std::string::size_type at = output.find(kListeningLine);
        // A prefix without a following newline is not enough, because the port's digits may still
        // be arriving.
        return at != std::string::npos && output.find('\n', at) != std::string::npos;
    };
    std::string portText;
    if (m_child->waitForOutput(listening, std::chrono::seconds(10))) {
        const std::string output = m_child->output();
        const std::string::size_type start = output.find(kListeningLine) + std::string(kListeningLine).size();
        portText = output.substr(start, output.find('\n', start) - start);
    }
    if (portText.empty()) {
        // The destructor does not run for a constructor that throws, so the child is stopped here
        // before the exception leaves.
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

std::string VersionServer::output() const
{
    return m_child->output();
}

bool VersionServer::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const
{
    return m_child->waitForOutput(
        [&](const std::string& output) { return output.find(text) != std::string::npos; }, limit);
}

std::size_t VersionServer::countInOutput(const std::string& text) const
{
    const std::string output = m_child->output();
    std::size_t count = 0;
    // Each search resumes after the previous match, so matches never overlap: "aa" in "aaaa"
    // counts 2.
    for (std::string::size_type at = output.find(text); at != std::string::npos;
         at = output.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

UnixExit VersionServer::stop()
{
    return m_child->stop();
}
