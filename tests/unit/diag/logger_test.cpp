// Upper-layer logger: prefix format and the buffer cut.
#include "diag/logger.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/debug_output.h"

namespace {

std::string ExpectedPrefix() {
    char prefix[64];
    // The test binary is diag_tests; the thread id is the kernel's.
    std::snprintf(prefix, sizeof prefix, "[diag_tests(TID=0x%08x)]", static_cast<unsigned>(::syscall(SYS_gettid)));
    return prefix;
}

TEST(CLoggerTest, LineIsPrefixedWithProcessNameAndThreadIdThenNewline) {
    platform::DebugOutputCapture debug;
    diag::CLogger::Instance().Log("Port selected - %d", 5353);
    EXPECT_EQ(debug.Texts(), (std::vector<std::string>{ExpectedPrefix() + "Port selected - 5353", "\n"}));
}

TEST(CLoggerTest, LineIsCutToTheBufferOnACharacterBoundary) {
    platform::DebugOutputCapture debug;
    const std::string prefix = ExpectedPrefix();
    // Room for the message: 2047 bytes minus the prefix; end with a 2-byte character that
    // straddles the cut.
    const size_t room = diag::CLogger::kBufferSize - 1 - prefix.size();
    const std::string message = std::string(room - 1, 'm') + "\xC3\xA9" + "tail";
    diag::CLogger::Instance().Log("%s", message.c_str());
    ASSERT_EQ(debug.Texts().size(), 2u);
    EXPECT_EQ(debug.Texts()[0], prefix + std::string(room - 1, 'm'));
}

}  // namespace
