#pragma once

// The Win32 calls that the tests' fault plans reach are written TVHF_WIN32(name)(...): the
// system's own function in the program, the stand-in of windows_faults.h in the file layer built
// for the tests (file_layer_faults), so that the program holds no test code.
//
// TVHF_READ_BACK_SEAM(offset, buffer, got) likewise: read_back_seam() there, 0 in the program, so
// that the program does not even link it.
#ifdef TVHF_WINDOWS_FAULTS
#include "windows_faults.h"
#define TVHF_WIN32(name) ::file_layer::windows_faults::name
#define TVHF_READ_BACK_SEAM(offset, buffer, got) ::file_layer::read_back_seam(offset, buffer, got)
#else
#define TVHF_WIN32(name) ::name
#define TVHF_READ_BACK_SEAM(offset, buffer, got) 0
#endif
