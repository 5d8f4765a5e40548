# Cross-builds for 64-bit Windows on Debian with MinGW-w64 GCC, posix thread model (the compiler
# the Qt for Windows in use was built with: its DLLs link that compiler's libstdc++). The Qt prefix
# comes in CMAKE_PREFIX_PATH; Qt's build-time tools (moc, rcc, uic) are the Linux ones, named by
# QT_HOST_PATH (see the "windows" preset).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries, headers and CMake packages come only from the MinGW sysroot and the Qt prefix, never
# from the Linux system; programs run during the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
