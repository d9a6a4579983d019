/*
 * Splits command lines into words and runs the poll loop that serves stop signals, wake-ups and
 * standard input on one thread. Other threads reach the loop through Wake, which writes to an
 * eventfd that Run polls. Input bytes gather in _pending until a newline completes a line, which
 * is then split and passed to the command handler. A handler ends the loop by returning false,
 * while a line that cannot be split is reported and skipped.
 */
#include "commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dovex {

namespace {

// A line longer than this is a mistake of the writer; it is dropped rather than buffered.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

// Quoted and plain parts that touch form one word: a'b c'd gives the single word "ab cd".
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;  // a word has begun (an empty quoted word counts)
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // The carriage return counts as a blank, so lines ending in CR LF leave no stray character
        // in the last word.
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is cleared before the next word.
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            if (++i == line.size()) throw std::invalid_argument("a backslash ends the line");
            word += line[i];
        } else if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) throw std::invalid_argument("a single quote is not closed");
            word.append(line, i + 1, close - i - 1);
            // Leaves i on the closing quote and the loop's own step passes it. For 'ab' at 0 the
            // close is at 3 and two bytes were taken.
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size()) throw std::invalid_argument("a double quote is not closed");
                if (line[i] == '"') break;
                // Before any other character the backslash is kept, so "a\n" in double quotes
                // stays a, backslash, n.
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
                word += line[i];
            }
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

namespace {

// Splits a whole line and hands it on; false ends the run.
bool HandleLine(const std::string& line, const std::function<bool(const std::vector<std::string>&)>& onCommand,
                const std::function<void(const std::string&)>& onBadLine) {
    std::vector<std::string> words;
    try {
        words = SplitWords(line);
    } catch (const std::invalid_argument& e) {
        if (onBadLine) {
            onBadLine(e.what());
        } else {
            std::fprintf(stderr, "dovex: %s\n", e.what());
        }
        return true;
    }
    // A blank line goes on without a call, so handlers may rely on words[0].
    return words.empty() || onCommand(words);
}

}  // namespace

CommandLoop::CommandLoop(StopSignals& signals, bool readCommands) : _signals(signals) {
    // Non-blocking, so neither the write in Wake nor the read in Run can stall its thread.
    _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // F_GETFD fails on a closed descriptor, which then is not polled at all.
    if (readCommands && !isatty(STDIN_FILENO) && fcntl(STDIN_FILENO, F_GETFD) != -1) _input = STDIN_FILENO;
}

CommandLoop::~CommandLoop() {
    // Standard input is not owned here and stays open.
    if (_wake >= 0) close(_wake);
}

void CommandLoop::Wake() {
    uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    [[maybe_unused]] ssize_t n = write(_wake, &one, sizeof one);
}

CommandLoop::End CommandLoop::Run(const std::function<bool(const std::vector<std::string>&)>& onCommand,
                                  const std::function<bool()>& onWake, int* signal,
                                  const std::function<void(const std::string&)>& onBadLine) {
    for (;;) {
        // Rebuilt on each pass, because _input turns to -1 at the end of input and the third entry
        // then drops out of the count.
        pollfd fds[3] = {{_signals.fd(), POLLIN, 0}, {_wake, POLLIN, 0}, {_input, POLLIN, 0}};
        nfds_t count = _input >= 0 ? 3 : 2;
        int timeoutMs = -1;
        if (_deadline) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a timeout of 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return End::Deadline;
            // A wait too long for an int is cut short; the next pass works out the rest.
            timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
        }
        if (poll(fds, count, timeoutMs) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents & POLLIN) {
            int number = _signals.Take();
            if (number != 0) {
                if (signal) *signal = number;
                return End::Signal;
            }
        }
        if (fds[1].revents & POLLIN) {
            uint64_t value = 0;
            // Resets the counter before the handler runs, so a Wake during the handler makes the
            // descriptor readable again and is not lost.
            [[maybe_unused]] ssize_t n = read(_wake, &value, sizeof value);
            if (!onWake()) return End::Handler;
        }
        // Any event counts, not just POLLIN: a closed pipe may report a hang-up alone, and the
        // read then finds the end of input.
        if (count == 3 && fds[2].revents) {
            char buffer[4096];
            ssize_t n = read(_input, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                // End of input (or a broken descriptor): no more commands; a last line
                // without its newline still counts.
                _input = -1;
                if (!_pending.empty()) {
                    const std::string line = std::move(_pending);
                    _pending.clear();
                    if (!HandleLine(line, onCommand, onBadLine)) return End::Handler;
                }
                continue;
            }
            _pending.append(buffer, static_cast<size_t>(n));
            size_t newline;
            // One read may hold several lines or part of one: "stop\nna" handles "stop" and keeps
            // "na" for the next read.
            while ((newline = _pending.find('\n')) != std::string::npos) {
                std::string line = _pending.substr(0, newline);
                _pending.erase(0, newline + 1);
                if (!HandleLine(line, onCommand, onBadLine)) return End::Handler;
            }
            // Complete lines are gone by now, so the limit applies to an unfinished one.
            if (_pending.size() > kMaxLine) _pending.clear();
        }
    }
}

}  // namespace dovex
