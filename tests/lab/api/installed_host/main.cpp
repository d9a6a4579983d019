// A host linked against the installed libMDNSDovex_Api: initializes, registers a service and
// waits until PEERS present devices are listed, then uninitializes.
//   installed_host GUID PEERS SECONDS
#include <MDNSDovex_Api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int peers = std::atoi(argv[2]);
    if (Dovex_Initialize(1, argv[1], "Installed Host") != DOVEX_RESULT_OK) return 3;
    std::list<unsigned int> services{102};
    Dovex_RegisterService(services);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    int present = 0;
    while (std::chrono::steady_clock::now() < deadline && present < peers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<DovexDevice> devices;
        Dovex_GetDiscoveredDevices(devices);
        present = 0;
        for (const DovexDevice& d : devices) present += d.present ? 1 : 0;
    }
    std::printf("present peers: %d\n", present);
    return Dovex_Uninitialize() == DOVEX_RESULT_OK && present >= peers ? 0 : 1;
}
