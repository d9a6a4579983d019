// Platform stand-ins used by the diagnostics: the named mutex and the TMDNS_TRACE and
// TMDNS_DEBUG_OUTPUT consumers (run in a child process, trace_child_main.cpp, since the
// environment is read once per process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diag/clog.h"
#include "diag/logger.h"
#include "platform/named_mutex.h"

// Checks the named mutex by letting two handles on one name compete, and the trace environment
// variables by running a child program and reading what it leaves on stderr or in a trace file.
// RunChild hands the child just the variables a test lists, so settings of the shell that runs the
// tests cannot reach it. Each environment test works in a temporary directory that its fixture
// makes and removes, and LevelsIn picks the traced levels out of the collected text.
extern char** environ;

namespace {

TEST(NamedMutexTest, PosixNames) {
    EXPECT_EQ(platform::NamedMutex::PosixName("GetUniqueMessageIDMutex"), "/GetUniqueMessageIDMutex");
    // An inner slash is replaced because a portable semaphore name has only the leading one.
    EXPECT_EQ(platform::NamedMutex::PosixName("a/b"), "/a_b");
    // 251 characters is the longest name Linux accepts for a semaphore: the slash and 250 of the
    // 300 n's.
    EXPECT_EQ(platform::NamedMutex::PosixName(std::string(300, 'n')).size(), 251u);
}

TEST(NamedMutexTest, SecondHolderTimesOutUntilReleased) {
    // Semaphore names are visible to the whole system, so the process id keeps parallel test runs
    // apart.
    const std::string name = "tmdns_diag_test_" + std::to_string(::getpid());
    {
        // Both handles end with this block, ahead of the sem_unlink below. That call is needed
        // because a named semaphore outlives the process.
        platform::NamedMutex first(name);
        platform::NamedMutex second(name);
        ASSERT_TRUE(first.IsOpen());
        ASSERT_TRUE(first.Wait(1000));
        // Taken once first holds the mutex, so that only the failing wait is timed. The check is a
        // lower bound alone, as a busy machine may wake the thread late.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(second.Wait(50));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        first.Release();
        EXPECT_TRUE(second.Wait(50));
        second.Release();
    }
    ::sem_unlink(platform::NamedMutex::PosixName(name).c_str());
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the child program with these environment variables only; returns its stderr.
std::string RunChild(const std::vector<std::string>& extraEnv, const std::string& stderrPath) {
    // posix_spawn wants writable char pointers, hence the copy. envp points into these strings, so
    // env must stay unchanged until the child is spawned.
    std::vector<std::string> env = extraEnv;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = TMDNS_TRACE_CHILD;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC lets a test pass the same path for several runs and still see only the last run's
    // output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno, so 0 is success.
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal fails here too, not only one with a nonzero exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return ReadFile(stderrPath);
}

class TraceEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/diag_env_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

// Group 1 is the level the consumer prints in brackets, group 2 the one the child put in its
// message. LevelsIn requires them to agree.
const std::regex kLevelLine(R"(\d\d:\d\d:\d\d\.\d\d\d \[(\d)\] level (\d))");

// Searches anywhere in the text, so other output in between, such as debugger lines, is passed
// over.
std::vector<std::string> LevelsIn(const std::string& text) {
    std::vector<std::string> levels;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kLevelLine); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]);
        levels.push_back((*it)[1]);
    }
    return levels;
}

TEST_F(TraceEnvironmentTest, LevelToStderrWithDebugOutput) {
    const std::string err = RunChild({"TMDNS_TRACE=2", "TMDNS_DEBUG_OUTPUT=1"}, dir_ + "/stderr");
    EXPECT_EQ(LevelsIn(err), (std::vector<std::string>{"1", "2"}));
    // Only the fixed parts around the thread id are looked for, since the child's id is not known
    // here.
    EXPECT_NE(err.find("(TID=0x"), std::string::npos);
    EXPECT_NE(err.find(")]child line\n"), std::string::npos);
}

TEST_F(TraceEnvironmentTest, LevelAndPathAppendToAPrivateFile) {
    const std::string path = dir_ + "/trace.log";
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before the child starts. Its survival proves that the trace is appended.
    std::ofstream(path) << "earlier\n";
    const std::string err = RunChild({"TMDNS_TRACE=4:" + path}, dir_ + "/stderr");
    EXPECT_EQ(err, "") << "debugger output is silent by default";
    const std::string text = ReadFile(path);
    EXPECT_TRUE(text.starts_with("earlier\n"));
    EXPECT_EQ(LevelsIn(text), (std::vector<std::string>{"1", "2", "3", "4"}));

    // A new file is created private to the user.
    const std::string fresh = dir_ + "/fresh.log";
    RunChild({"TMDNS_TRACE=1:" + fresh}, dir_ + "/stderr");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceEnvironmentTest, SymbolicLinkAndMalformedValuesAreRefused) {
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "keep";
    const std::string link = dir_ + "/link.log";
    std::filesystem::create_symlink(target, link);
    std::string err = RunChild({"TMDNS_TRACE=5:" + link}, dir_ + "/stderr");
    // The link must be refused, not followed: the target keeps its content and the child reports
    // the failure on stderr.
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_NE(err.find("cannot open the TMDNS_TRACE file"), std::string::npos) << err;

    // In turn: not a number, below the lowest level, beyond the 255 that a uint8_t level can hold,
    // and a colon with no path after it.
    for (const char* value : {"TMDNS_TRACE=x", "TMDNS_TRACE=0", "TMDNS_TRACE=300", "TMDNS_TRACE=5:"}) {
        SCOPED_TRACE(value);
        err = RunChild({value}, dir_ + "/stderr");
        EXPECT_NE(err.find("TMDNS_TRACE ignored"), std::string::npos) << err;
        // A bad value turns tracing off altogether; it does not fall back to stderr or to a nearby
        // level.
        EXPECT_TRUE(LevelsIn(err).empty());
    }
}

}  // namespace
