#pragma once
// A TCP port number kept reserved for this process: an IPv4 stream socket bound to the
// wildcard address and an ephemeral port, never listened on, closed on destruction.
#include <cstdint>
#include <string>

namespace platform {

class ReservedTcpPort {
public:
    // Failures leave port() 0 and error() naming the step ("socket", "bind", "getsockname")
    // with its errno.
    ReservedTcpPort();
    ~ReservedTcpPort();
    ReservedTcpPort(const ReservedTcpPort&) = delete;
    ReservedTcpPort& operator=(const ReservedTcpPort&) = delete;

    uint16_t port() const { return _port; }
    const std::string& failedStep() const { return _failedStep; }
    int error() const { return _error; }

private:
    int _fd = -1;
    uint16_t _port = 0;
    std::string _failedStep;
    int _error = 0;
};

}  // namespace platform
