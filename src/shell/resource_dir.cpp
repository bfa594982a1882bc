#include "shell/framework.h"

#include <filesystem>
#include <system_error>

namespace {

// Where the package installs its own files, relative to the install prefix
// (packaging/CMakeLists.txt installs into the same place).
constexpr const char* kPackageLibDir = "lib/tesmoravpn";

}  // namespace

std::string resource_dir_for(const std::string& executable_dir) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(executable_dir).lexically_normal();
    if (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
    if (dir.filename() != "bin") return executable_dir;
    const fs::path installed = dir.parent_path() / kPackageLibDir;
    std::error_code ec;
    if (!fs::is_directory(installed, ec)) return executable_dir;
    return installed.string();
}
