#pragma once

// Included before each source of the file layer that the Windows tests compile
// (file_layer_faults): the layer's TVHF_WIN32(name) reaches the stand-in of windows_faults.h where
// there is one, and the system's own function otherwise.

#include "windows_faults.h"

namespace file_layer::windows_faults {

using ::CancelIoEx;
using ::CreateFileW;
using ::FindClose;
using ::FindFirstFileExW;
using ::FindNextFileW;
using ::FormatMessageW;
using ::GetDriveTypeW;
using ::GetFileAttributesW;
using ::GetFileType;
using ::GetLastError;
using ::GetTickCount64;
using ::GetVolumePathNameW;
using ::LocalFree;
using ::SetFileAttributesW;
using ::SetFileTime;
using ::SetLastError;
using ::Sleep;
using ::WideCharToMultiByte;
using ::WriteFile;

} // namespace file_layer::windows_faults

#define TVHF_WIN32(name) ::file_layer::windows_faults::name
