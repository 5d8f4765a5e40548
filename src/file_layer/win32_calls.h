#pragma once

// The Win32 calls that the tests' fault plans reach are written TVHF_WIN32(name)(...): the
// system's own function in the program, the stand-in of windows_faults.h in the file layer built
// for the tests (file_layer_faults), so that the program holds no test code.
#ifdef TVHF_WINDOWS_FAULTS
#include "windows_faults.h"
#define TVHF_WIN32(name) ::file_layer::windows_faults::name
#else
#define TVHF_WIN32(name) ::name
#endif
