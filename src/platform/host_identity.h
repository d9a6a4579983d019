#pragma once
// The machine's names and identity: host name, pretty host name (the computer description)
// and machine id.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kMachineInfoPath = "/etc/machine-info";
// Read in this order; the first file with a valid id wins.
inline const std::vector<std::filesystem::path>& DefaultMachineIdPaths();

// gethostname(), cut at the first dot. nullopt when the call fails or the name is empty.
std::optional<std::string> HostName();

// The host name part of a (possibly fully qualified) name: the text before the first dot.
std::string ShortHostName(std::string_view name);

// PRETTY_HOSTNAME of the machine-info file with its shell-style quoting removed; empty when
// the file or the variable is missing, or its value is malformed.
std::string ComputerDescription(const std::filesystem::path& machine_info = kMachineInfoPath);

// The value of `key` in environment-file content (KEY=value lines; '#' and ';' comment
// lines; values may be unquoted with backslash escapes, 'single-quoted' literally or
// "double-quoted" with \" \\ \` \$ escapes; a backslash before a newline continues the
// line; the last assignment wins). nullopt when the key is absent or its last value has an
// unterminated quote.
std::optional<std::string> EnvFileValue(std::string_view content, std::string_view key);

// The machine id as a GUID text: 32 hex digits shown as 8-4-4-4-12, lower case. Empty when
// no file holds a valid id.
std::string MachineGuid(const std::vector<std::filesystem::path>& paths = DefaultMachineIdPaths());

// Formats machine-id file content (32 hex digits and an optional trailing newline); nullopt
// for anything else, including the all-zero id and "uninitialized".
std::optional<std::string> FormatMachineId(std::string_view content);

inline const std::vector<std::filesystem::path>& DefaultMachineIdPaths() {
    static const std::vector<std::filesystem::path> paths = {"/etc/machine-id",
                                                             "/var/lib/dbus/machine-id"};
    return paths;
}

}  // namespace platform
