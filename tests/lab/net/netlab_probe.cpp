// Lab driver of the network layer: runs on a lab host, opens the engine's sockets through
// InterfaceMgr and NetIoMgr, receives with the arrival interface, and reports everything as
// one JSON object per line on stdout. It stands in for the engine's receive loop: it waits
// on the sockets, the wake-up socket and stdin, and runs the scheduler's due tasks (the
// interface change handling) after every wait.
//
// Commands on stdin, one per line:
//   send <ifindex> <family 0|4|6> <tag> [endpoint]   a query for "<tag>.local" (type A)
//   quit
// Option --no-bind-to-device: open the sockets as a kernel that refuses SO_BINDTODEVICE would.
// Only for lab hosts: it binds port 5353 of every usable interface.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "engine/net/eventsocket.h"
#include "engine/net/interfacemgr.h"
#include "engine/net/netiomgr.h"
#include "engine/sched/taskscheduler.h"

using namespace tmdns;

namespace {

// Set by the signal handler and by the quit command, and tested at the top of each pass of the
// main loop. The handler does nothing else, since little more than writing such a flag is allowed
// in a signal handler.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void Emit(const std::string& json) {
    std::cout << json << std::endl;  // flushed: the test reads the file as it grows
}

// Anything that is neither IPv4 nor IPv6 becomes 0, the same number that the send command accepts
// for no particular family.
int FamilyNumber(int family) { return family == AF_INET ? 4 : family == AF_INET6 ? 6 : 0; }

struct Reporter : InterfaceChangeEvent {
    void OnInterfaceAddressAdded(uint32_t ifindex, uint16_t family, AddressChangeScope scope) override {
        Emit("{\"event\":\"added\",\"if\":" + std::to_string(ifindex) + ",\"family\":" +
             std::to_string(FamilyNumber(family)) + ",\"scope\":" + Quote(ScopeText(scope)) + "}");
    }
    void OnInterfaceAddressRemoved(uint32_t ifindex, uint16_t family, AddressChangeScope scope) override {
        Emit("{\"event\":\"removed\",\"if\":" + std::to_string(ifindex) + ",\"family\":" +
             std::to_string(FamilyNumber(family)) + ",\"scope\":" + Quote(ScopeText(scope)) + "}");
    }
};

// The text also serves as the change detector in main: a different index, descriptor, address or
// address count gives a different string. An empty map gives "[]", which still differs from the
// empty string main starts with, so the first pass always prints a sockets line.
std::string SocketsJson(const SocketMap& map) {
    std::string out = "[";
    for (const auto& [index, list] : map) {
        for (const auto& s : list) {
            // The opening bracket is one character, so a longer string means that an entry
            // precedes this one and a comma is due.
            if (out.size() > 1) out += ",";
            out += "{\"if\":" + std::to_string(index) + ",\"family\":" + std::to_string(FamilyNumber(s->family)) +
                   ",\"fd\":" + std::to_string(s->fd()) + ",\"addr\":" + Quote(s->address->ToString()) +
                   ",\"addresses\":" + std::to_string(s->addresses.size()) + "}";
        }
    }
    return out + "]";
}

void HandleDatagram(NetIoMgr& netio, InterfaceMgr& interfaces, int64_t socketIf, const ReceiveResult& r,
                    const uint8_t* buffer) {
    // A negative socketIf is passed on as 0 here, while the recv line below prints the raw value.
    const uint32_t handling = r.HandlingInterface(socketIf < 0 ? 0 : static_cast<uint32_t>(socketIf));
    std::string name;
    // A datagram that does not parse is still reported, with the reason as its name. Uncaught, the
    // exception would reach the handler in main and end the probe.
    try {
        DnsMessage message(buffer, r.length, r.source.Addr(), r.source.Length());
        if (auto q = message.GetRecord(Questions, 0)) name = q->Name().ToString();
    } catch (const std::exception& e) {
        name = std::string("unparsed: ") + e.what();
    }
    // Both stay false when no handling interface was determined, because the lookups below need
    // one.
    bool local = false;
    bool own = false;
    if (handling != 0) {
        local = interfaces.IsLocalAddress(handling, r.source);
        // A source address of this host is not enough for "own", as another program here could
        // have sent it; the datagram itself must be recognised too.
        own = interfaces.IsOwnAddress(r.source) && netio.IsOwnDatagram(handling, buffer, r.length);
    }
    Emit("{\"event\":\"recv\",\"sock_if\":" + std::to_string(socketIf) + ",\"arrival\":" +
         std::to_string(r.arrivalIfindex) + ",\"if\":" + std::to_string(handling) +
         ",\"multicast\":" + (r.multicast ? "true" : "false") + ",\"src\":" + Quote(r.source.ToString()) +
         ",\"port\":" + std::to_string(r.source.Port()) + ",\"len\":" + std::to_string(r.length) +
         ",\"local\":" + (local ? "true" : "false") + ",\"own\":" + (own ? "true" : "false") +
         ",\"name\":" + Quote(name) + "}");
}

void RunCommand(NetIoMgr& netio, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb != "send") {
        Emit("{\"event\":\"error\",\"text\":" + Quote("unknown command: " + line) + "}");
        return;
    }
    // Fields missing at the end of the line keep these defaults. "send 3 4 foo" asks for foo.local
    // over IPv4 on interface 3 and leaves endpointText empty, so Send gets a null endpoint.
    uint32_t ifindex = 0;
    int family = 0;
    std::string tag;
    std::string endpointText;
    in >> ifindex >> family >> tag >> endpointText;
    // A failure is answered with a sent line with ok false, so one bad command does not end the
    // probe.
    try {
        auto message = std::make_shared<DnsQueryMessage>();
        message->AddRecord(Questions, std::make_shared<dnsquestion>(dnsname(tag + ".local"), dnstype::A,
                                                                    dnsclass::IN, false));
        std::shared_ptr<SockAddress> endpoint;
        if (!endpointText.empty()) endpoint = std::make_shared<SockAddress>(SockAddress::FromString(endpointText, 5353));
        // Any number other than 4 or 6 turns into 0.
        const uint16_t fam = family == 4 ? AF_INET : family == 6 ? AF_INET6 : 0;
        const bool ok = netio.Send(ifindex, fam, message, endpoint);
        Emit("{\"event\":\"sent\",\"tag\":" + Quote(tag) + ",\"ok\":" + (ok ? "true" : "false") + "}");
    } catch (const std::exception& e) {
        Emit("{\"event\":\"sent\",\"tag\":" + Quote(tag) + ",\"ok\":false,\"error\":" + Quote(e.what()) + "}");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before the interface manager starts its work below, since it affects how
    // sockets are opened.
    if (argc > 1 && std::string(argv[1]) == "--no-bind-to-device") SetSkipBindToDeviceForTesting(true);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    auto& scheduler = taskscheduler::Instance();
    scheduler.RegisterRunningThread();
    EventSocket wake;
    if (!wake.Init()) {
        Emit("{\"event\":\"error\",\"text\":\"EventSocket.Init failed\"}");
        return 1;
    }
    // The scheduler keeps a reference to the local wake, so the function is taken out again at the
    // end, before wake is closed.
    scheduler.SetWakeFunction([&wake] { wake.Set(); });

    auto interfaces = InterfaceMgr::Instance();
    const uint32_t subscription = interfaces->Subscribe(std::make_shared<Reporter>(), nullptr);
    auto netio = NetIoMgr::Instance();
    auto set = std::make_shared<SocketSet>();
    std::string lastSockets;
    std::string pendingInput;
    bool ready = false;
    constexpr size_t kBufferSize = 1500;  // shorter than the 2000-byte datagram the test sends
    uint8_t buffer[kBufferSize];

    try {
        interfaces->InitAddrs();
        while (!g_stop) {
            // Fetched anew on every pass, because tasks run in the previous one may have changed
            // the interfaces and their sockets.
            netio->GetSocketsSet(set);
            const std::string sockets = SocketsJson(interfaces->Sockets());
            if (sockets != lastSockets) {
                lastSockets = sockets;
                Emit("{\"event\":\"sockets\",\"list\":" + sockets + "}");
            }
            // Printed once, after the first sockets line, so a reader that waits for it already
            // has the socket list.
            if (!ready) {
                Emit("{\"event\":\"ready\",\"host\":" + Quote(interfaces->HostNameText()) + "}");
                ready = true;
            }
            std::vector<pollfd> fds;
            // The order is relied on below: the set's sockets come first, then the wake-up socket
            // at index size() and stdin at size() + 1. With three sockets these are 3 and 4, so
            // the set must not change before the next pass.
            for (int fd : set->Handles()) fds.push_back({fd, POLLIN, 0});
            fds.push_back({wake.ReceiverHandle(), POLLIN, 0});
            fds.push_back({STDIN_FILENO, POLLIN, 0});
            const int32_t next = scheduler.RunDueTasks();
            // Waits until the next task is due, but 2000 ms at most: 350 stays 350, while -1 and
            // 60000 both become 2000. The cap also bounds how long a signal that arrives just
            // before poll goes unnoticed.
            const int timeout = (next < 0 || next > 2000) ? 2000 : next;
            const int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0) continue;  // EINTR: look at g_stop
            for (size_t i = 0; i < set->size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                const int fd = fds[i].fd;
                const int64_t socketIf = netio->GetInterfaceOfSocket(fd);
                // Non-blocking: read until nothing is left.
                for (;;) {
                    const ReceiveResult r = ReceiveDatagram(fd, buffer, sizeof buffer);
                    if (r.status == ReceiveResult::Status::WouldBlock) break;
                    // Truncated datagrams end up here as well; they are reported but never parsed.
                    if (!r.ok()) {
                        Emit("{\"event\":\"recv_error\",\"sock_if\":" + std::to_string(socketIf) + ",\"status\":" +
                             (r.status == ReceiveResult::Status::Truncated ? "\"truncated\"" : "\"error\"") +
                             ",\"error\":" + std::to_string(r.error) + "}");
                        continue;
                    }
                    // An empty datagram is valid and does not mean end of input as it would on a
                    // stream, so reading goes on.
                    if (r.length == 0) continue;
                    HandleDatagram(*netio, *interfaces, socketIf, r, buffer);
                }
            }
            // Without this the socket would stay readable and every later poll would return at
            // once.
            if (fds[set->size()].revents & POLLIN) wake.Drain();
            // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and the
            // loop ends.
            if (fds[set->size() + 1].revents & (POLLIN | POLLHUP)) {
                char chunk[512];
                const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
                if (got <= 0) break;  // stdin closed: done
                // A read may stop in the middle of a line, so the rest is kept for the next one:
                // "send 3 4 a\nqu" runs the send and leaves "qu" waiting.
                pendingInput.append(chunk, static_cast<size_t>(got));
                size_t eol;
                while ((eol = pendingInput.find('\n')) != std::string::npos) {
                    const std::string line = pendingInput.substr(0, eol);
                    pendingInput.erase(0, eol + 1);
                    // Only sets the flag: lines already buffered after quit still run, and the
                    // loop ends at its next check.
                    if (line == "quit") g_stop = 1;
                    else if (!line.empty()) RunCommand(*netio, line);
                }
            }
            // Runs what came due during the wait, so the next pass fetches sockets that reflect
            // it. The returned delay is not needed, as the next pass asks again before it polls.
            scheduler.RunDueTasks();
        }
    } catch (const std::exception& e) {
        Emit("{\"event\":\"error\",\"text\":" + Quote(e.what()) + "}");
        interfaces->Shutdown();
        return 1;
    }
    // Comes before Shutdown so that the Reporter is no longer subscribed while the interfaces are
    // torn down.
    interfaces->Unsubscribe(subscription);
    set->Clear();
    interfaces->Shutdown();  // stops and joins the netlink monitor
    scheduler.SetWakeFunction({});
    wake.Close();
    Emit("{\"event\":\"done\"}");
    return 0;
}
