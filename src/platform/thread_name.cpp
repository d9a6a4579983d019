#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {

void NameCurrentThread(const std::string& name) {
    const std::string cut = name.substr(0, kMaxThreadName);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string CurrentThreadName() {
    char name[kMaxThreadName + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace platform
