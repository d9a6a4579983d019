/*
 * Gives each object a directory of its own with a unique name under the system's temporary path.
 * Write fills it by relative path, and the paths it returns stop being valid when the object is
 * destroyed.
 */
#pragma once
// A temporary directory removed with everything in it when the object goes away.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform_test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tmdns-plat-XXXXXX").string();
        // mkdtemp replaces the X characters in place, hence the writable string.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        _path = tmpl;
    }
    ~TempDir() {
        // The error_code form keeps the destructor from throwing.
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    // A copy would remove the same tree a second time.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }

    // Writes `content` to path()/relative, creating parent directories.
    std::filesystem::path Write(const std::filesystem::path& relative, std::string_view content) const {
        const auto p = _path / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

private:
    std::filesystem::path _path;
};

}  // namespace platform_test
