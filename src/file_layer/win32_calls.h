#pragma once

// Every Win32 call of the file layer is written TVHF_WIN32(name)(...): the system's own function,
// unless a build that compiles the layer's sources defines TVHF_WIN32 before this header to
// reach functions of its own of the same names and signatures.
#ifndef TVHF_WIN32
#define TVHF_WIN32(name) ::name
#endif
