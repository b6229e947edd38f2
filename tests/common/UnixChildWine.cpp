/*
 * Runs a Linux program from the Windows build through bash and unix-child.sh, which connects back
 * twice to a loopback acceptor opened here. The first connection carries the program's output,
 * which a thread copies into the Runner; the second is the control connection. stop half-closes
 * the control connection and parses the script's reply. Helpers convert text between UTF-8 and
 * UTF-16 and file names between Windows and Unix forms through exports of kernel32.
 */
#include "tests/common/UnixChildRunner.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>

#include <windows.h>

#include <stdexcept>

namespace ip = boost::asio::ip;

namespace {

const auto kConnectLimit = std::chrono::seconds(10);

// Wine's own exports for its file names: the Unix file of a Windows path, and back.
using UnixNameFunction = char* (*)(const wchar_t*);
using DosNameFunction = wchar_t* (*)(const char*);

// Returns nullptr when kernel32 is not loaded or lacks the export; callers take that to mean they
// are not under Wine.
template <typename Function> Function WineExport(const char* name)
{
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)))
                  : nullptr;
}

std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty()) {
        return {};
    }
    // The first call only measures the length and the second fills a buffer of that size. Empty
    // input returns early because a zero length would read as a failure.
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    (void)::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string Utf8(const std::wstring& wide)
{
    if (wide.empty()) {
        return {};
    }
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                             0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    (void)::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length,
                                nullptr, nullptr);
    return utf8;
}

// The Windows name of a Unix file (under Z:), for the calls of this program.
boost::filesystem::path DosPath(const std::string& unixPath)
{
    const auto toDos = WineExport<DosNameFunction>("wine_get_dos_file_name");
    if (!toDos) {
        throw std::runtime_error("not under Wine: no Linux program can be run from here");
    }
    wchar_t* name = toDos(unixPath.c_str());
    if (!name) {
        throw std::runtime_error("Wine has no Windows name for " + unixPath);
    }
    const boost::filesystem::path path{std::wstring(name)};
    (void)::HeapFree(::GetProcessHeap(), 0, name);
    return path;
}

// One argument of a command line as Windows programs split it (and Wine, for a Unix program):
// quoted, backslashes doubled only before a quote.
std::wstring Quoted(const std::wstring& argument)
{
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, L'\\');
    return text + L"\"";
}

} // namespace

UnixChild::Runner::Runner(const std::vector<std::string>& argv)
{
    // Port 0 lets the kernel pick a free port, which the script is given to connect back to.
    ip::tcp::acceptor acceptor(m_io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    const std::string script = std::string(LAUNCHER_SOURCE_DIR) + "/tests/common/unix-child.sh";
    // The first token names bash itself, followed by the script path, the port and each argument.
    std::wstring commandLine = Quoted(L"/bin/bash") + L" " + Quoted(Wide(script)) + L" " + Wide(port);
    for (const std::string& argument : argv) {
        commandLine += L" " + Quoted(Wide(argument));
    }
    const std::wstring bash = DosPath("/bin/bash").wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(bash.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &started)) {
        throw std::runtime_error("Wine did not start /bin/bash: error " + std::to_string(::GetLastError()));
    }
    // Wine gives no handle of a Unix process; the connections are what reach it.
    if (started.hProcess) {
        ::CloseHandle(started.hProcess);
    }
    if (started.hThread) {
        ::CloseHandle(started.hThread);
    }

    // The script connects twice, in order: the program's output, then the control connection.
    std::unique_ptr<ip::tcp::socket>* next[] = {&m_outputConnection, &m_control};
    for (auto* slot : next) {
        *slot = std::make_unique<ip::tcp::socket>(m_io);
        // accepted starts as timed_out, so if run_for ends before the handler runs, the error
        // stays set and the message reports a timeout.
        boost::system::error_code accepted = boost::asio::error::timed_out;
        acceptor.async_accept(**slot, [&](const boost::system::error_code& error) { accepted = error; });
        // restart is needed because run_for leaves the context stopped once it runs out of work or
        // time.
        m_io.restart();
        (void)m_io.run_for(kConnectLimit);
        if (accepted) {
            // Closing the acceptor cancels the pending accept. poll then runs its handler, which
            // writes to accepted on this stack frame, before the throw leaves that frame.
            acceptor.close();
            m_io.restart();
            (void)m_io.poll();
            throw std::runtime_error(argv.front() +
                                     ": unix-child.sh did not connect back: " + accepted.message());
        }
    }
    m_reader = std::thread([this]() {
        char buffer[4096];
        for (;;) {
            boost::system::error_code error;
            // read_some ends with an error, end of file included, once the script closes the
            // output connection; that ends the loop and marks the output closed.
            const std::size_t got = m_outputConnection->read_some(boost::asio::buffer(buffer), error);
            if (error) {
                break;
            }
            append(buffer, got);
        }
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
    // Our end of the control connection stops the program (SIGTERM, SIGKILL after five
    // seconds); the script answers "status N" as its shell's wait gave it, then closes.
    boost::system::error_code error;
    (void)m_control->shutdown(ip::tcp::socket::shutdown_send, error);
    std::string answer;
    char buffer[256];
    // Reads until the script closes the connection, so the whole reply is in answer before it is
    // parsed.
    for (;;) {
        const std::size_t got = m_control->read_some(boost::asio::buffer(buffer), error);
        if (error) {
            break;
        }
        answer.append(buffer, got);
    }
    const std::string::size_type at = answer.find("status ");
    if (at != std::string::npos) {
        // Example: status 0 gives exited true and code 0; status 143 gives exited false and code
        // 15; status 200 lies outside 129 to 192 and counts as an exit code. A reply without
        // "status " leaves exited false and code -1.
        const int status = std::atoi(answer.c_str() + at + 7);
        // The shell's 128 + N for a program ended by signal N.
        m_exit.exited = status < 129 || status > 128 + 64;
        m_exit.code = m_exit.exited ? status : status - 128;
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    (void)m_control->close(error);
    (void)m_outputConnection->close(error);
    return m_exit;
}

std::string UnixPath(const boost::filesystem::path& path)
{
    const auto toUnix = WineExport<UnixNameFunction>("wine_get_unix_file_name");
    if (!toUnix) {
        throw std::runtime_error("not under Wine: no Unix name for " + path.string());
    }
    char* name = toUnix(boost::filesystem::absolute(path).wstring().c_str());
    if (!name) {
        throw std::runtime_error("Wine has no Unix name for " + Utf8(path.wstring()));
    }
    std::string unixPath(name);
    (void)::HeapFree(::GetProcessHeap(), 0, name);
    return unixPath;
}

bool UnixProgramExists(const std::string& unixPath)
{
    // Outside Wine there is no Unix file to look at, and DosPath would throw.
    if (!UnderWine()) {
        return false;
    }
    boost::system::error_code ignored;
    return boost::filesystem::is_regular_file(DosPath(unixPath), ignored);
}

std::string UnixProgramDir()
{
    return std::string(LAUNCHER_UNIX_BINARY_DIR) + "/bin";
}

bool UnderWine()
{
    // wine_get_version is exported by Wine's ntdll but not by Windows', so finding it tells the
    // two apart.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}
