/*
 * Binds a TCP socket to port 0 and reads back the number the system chose; the open descriptor
 * keeps the port taken.
 */
#include "platform/reserved_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

ReservedTcpPort::ReservedTcpPort() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        _failedStep = "socket";
        _error = errno;
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;  // the system picks an ephemeral port
    // After a failure here or below, _fd stays open until the destructor closes it.
    if (::bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        _failedStep = "bind";
        _error = errno;
        return;
    }
    socklen_t length = sizeof address;
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        _failedStep = "getsockname";
        _error = errno;
        return;
    }
    // getsockname has replaced the 0 with the real port, in network byte order.
    _port = ntohs(address.sin_port);
}

ReservedTcpPort::~ReservedTcpPort() {
    if (_fd >= 0) ::close(_fd);
}

}  // namespace platform
