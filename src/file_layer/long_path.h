#pragma once

// Windows only: the paths its calls take.
#ifdef _WIN32

#include <filesystem>
#include <string>

namespace file_layer {

/// `name` as the Win32 calls get it: absolute, with backslashes and the `\\?\` prefix
/// (`\\?\UNC\` for a share), so that it may pass MAX_PATH. Device names come out as `\\.\NUL`;
/// a path that has the prefix already is taken as it stands.
std::wstring win32_path(const std::filesystem::path &name);

} // namespace file_layer

#endif
