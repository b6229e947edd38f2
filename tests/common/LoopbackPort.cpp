#include "tests/common/LoopbackPort.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

unsigned short UnusedLoopbackPort()
{
    namespace ip = boost::asio::ip;
    boost::asio::io_context context;
    ip::tcp::acceptor acceptor(context, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}
