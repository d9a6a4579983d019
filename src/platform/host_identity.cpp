/*
 * Reads the machine's names and id from the system and brings them into one fixed form. The pretty
 * name travels from a size-limited file read through a small environment-file parser, the machine
 * id from the same kind of read through a strict format check. Missing, unreadable or malformed
 * sources yield an empty result, not an exception of their own. The functions share no state and
 * can be called in any order.
 */
#include "platform/host_identity.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace platform {
namespace {

// Reads at most `limit` bytes; nullopt when the file cannot be opened.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content(limit, '\0');
    in.read(content.data(), static_cast<std::streamsize>(limit));
    // A file shorter than the limit ends the read early, so the content is cut to the bytes that
    // really arrived.
    content.resize(static_cast<size_t>(in.gcount()));
    return content;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

}  // namespace

// Without a dot find() gives npos and the whole name is kept; "printer.lan" becomes "printer".
std::string ShortHostName(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

std::optional<std::string> HostName() {
    char buf[256] = {};
    // The last byte is held back and stays zero, so the buffer is terminated even if a long name
    // was cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name = ShortHostName(buf);
    if (name.empty()) return std::nullopt;
    return name;
}

// A single forward pass in which index i never moves back. Later assignments overwrite the result,
// which is why the scan goes on after the key was found.
std::optional<std::string> EnvFileValue(std::string_view s, std::string_view key) {
    std::optional<std::string> result;
    size_t i = 0;
    const size_t n = s.size();
    auto skip_line = [&] {
        while (i < n && s[i] != '\n') ++i;
    };
    while (i < n) {
        while (i < n && (IsBlank(s[i]) || s[i] == '\n' || s[i] == '\r')) ++i;
        if (i >= n) break;
        if (s[i] == '#' || s[i] == ';') {
            skip_line();
            continue;
        }
        const size_t key_start = i;
        while (i < n && IsKeyChar(s[i])) ++i;
        const std::string_view this_key = s.substr(key_start, i - key_start);
        while (i < n && IsBlank(s[i])) ++i;
        // A line such as "export NAME=x" ends up here, because the word "export" is followed by a
        // letter and not by '='.
        if (this_key.empty() || i >= n || s[i] != '=') {
            skip_line();  // not an assignment
            continue;
        }
        ++i;  // '='
        while (i < n && IsBlank(s[i])) ++i;

        std::string value;
        // Moves forward on each character that must survive. For an unquoted value of "a b" and
        // two blanks the value grows to 5 bytes while keep stays 3.
        size_t keep = 0;  // length without trailing unquoted blanks
        bool malformed = false;
        while (i < n && s[i] != '\n') {
            const char c = s[i++];
            if (c == '\\') {
                // A lone backslash at the very end of the content is dropped, and the value so far
                // counts.
                if (i >= n) break;
                const char e = s[i++];
                if (e == '\n') continue;  // line continuation
                value += e;
                // An escaped character always counts, so a blank written as backslash and blank
                // survives at the end of a value.
                keep = value.size();
            } else if (c == '\'') {
                while (i < n && s[i] != '\'') value += s[i++];
                if (i >= n) {
                    // Quotes may run across newlines, so an unclosed one has consumed all
                    // remaining content and no later assignment can follow.
                    malformed = true;
                    break;
                }
                ++i;
                keep = value.size();
            } else if (c == '"') {
                bool closed = false;
                while (i < n) {
                    const char d = s[i++];
                    if (d == '"') {
                        closed = true;
                        break;
                    }
                    if (d == '\\' && i < n) {
                        const char e = s[i];
                        // Before other characters the backslash stays in the value: "\n" inside
                        // double quotes gives a backslash and an n.
                        if (e == '"' || e == '\\' || e == '`' || e == '$') {
                            value += e;
                            ++i;
                            continue;
                        }
                        if (e == '\n') {
                            ++i;
                            continue;
                        }
                    }
                    value += d;
                }
                if (!closed) {
                    malformed = true;
                    break;
                }
                // Blanks inside the quotes are kept, those after the closing quote are not.
                keep = value.size();
            } else if (c == '\r' && (i >= n || s[i] == '\n')) {
                // CRLF line end
            } else {
                value += c;
                if (!IsBlank(c)) keep = value.size();
            }
        }
        // An assignment with nothing after '=' leaves an empty string, which is distinct from an
        // absent key.
        value.resize(keep);
        if (this_key == key) {
            if (malformed) {
                // Drops an earlier good value too, since the last assignment decides.
                result.reset();
            } else {
                result = std::move(value);
            }
        }
    }
    return result;
}

std::string ComputerDescription(const std::filesystem::path& machine_info) {
    constexpr size_t kMaxMachineInfoBytes = 64 * 1024;
    auto content = ReadSmallFile(machine_info, kMaxMachineInfoBytes);
    if (!content) return {};
    return EnvFileValue(*content, "PRETTY_HOSTNAME").value_or(std::string());
}

std::optional<std::string> FormatMachineId(std::string_view content) {
    // Removes one newline only. Content ending in CRLF is still 33 bytes long and fails the length
    // check.
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (content.size() != 32) return std::nullopt;
    std::string hex;
    bool all_zero = true;
    for (char c : content) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != '0') all_zero = false;
        hex += lower;
    }
    if (all_zero) return std::nullopt;
    // 0123456789ABCDEF0123456789ABCDEF becomes 01234567-89ab-cdef-0123-456789abcdef.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string MachineGuid(const std::vector<std::filesystem::path>& paths) {
    // Reading past the expected size lets an overlong file show itself; cut at 33 bytes, it could
    // pass as a valid id.
    constexpr size_t kMaxMachineIdBytes = 64;  // 33 expected; more is not a machine id
    for (const auto& path : paths) {
        auto content = ReadSmallFile(path, kMaxMachineIdBytes);
        // An unreadable file and one with an invalid id both lead on to the next path.
        if (!content) continue;
        if (auto guid = FormatMachineId(*content)) return *guid;
    }
    return {};
}

}  // namespace platform
