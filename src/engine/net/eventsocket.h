#pragma once
// EventSocket: a loopback UDP pair whose only job is to make the receive loop's wait return
// at once (the task scheduler's wake function, and the core's shutdown).
#include <boost/thread/shared_mutex.hpp>
#include <netinet/in.h>

#include "engine/net/mdnssocket.h"

namespace tmdns {

class EventSocket {
public:
    EventSocket() = default;
    EventSocket(const EventSocket&) = delete;
    EventSocket& operator=(const EventSocket&) = delete;

    // Closes any previous pair, opens two non-blocking IPv4 UDP sockets and binds the
    // receiver to 127.0.0.1 on a port the system chooses. False on failure (traced).
    bool Init();
    // Sends one byte "0" to the receiver. Any thread. True also when the receiver's buffer
    // is full: a wake-up is then already pending. False when not initialised or sendto fails.
    bool Set();
    // The receiver's descriptor for the wait set; -1 before Init.
    int ReceiverHandle() const;
    // Reads everything waiting on the receiver (the bytes mean nothing).
    void Drain();
    // Closes the pair.
    void Close();

private:
    mutable boost::shared_mutex _lock;  // shared: Set, Drain, ReceiverHandle; exclusive: Init, Close
    SocketHandle _sender;
    SocketHandle _receiver;
    sockaddr_in _receiverAddress{};
};

}  // namespace tmdns
