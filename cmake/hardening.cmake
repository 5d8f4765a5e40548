# Compiler and linker hardening for the builds that ship (the presets include this file right
# after project(), through CMAKE_PROJECT_INCLUDE, so every target gets the same flags).
#
# Linux: Debian's own flags, from dpkg-buildflags with hardening=+all when it is installed: stack
# protector, _FORTIFY_SOURCE, -Wformat -Werror=format-security, -z relro -z now; plus stack-clash
# and control-flow protection, which dpkg-buildflags adds only from dpkg 1.22 on.
# Windows (MinGW-w64): the stack protector, with GCC's libssp linked in statically so that no
# libssp-0.dll has to ship; ASLR, high-entropy ASLR and DEP are binutils' defaults.
option(TVHF_HARDENING "Build with the hardening flags of Debian's packages" ON)
if(NOT TVHF_HARDENING)
    return()
endif()

if(MINGW)
    add_compile_options(-fstack-protector-strong)
    # Appended after every other library, so the archive resolves what the project's static
    # libraries need as well; the guard's seed comes from ADVAPI32, part of Windows.
    string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -l:libssp.a")
    message(STATUS "Hardening: -fstack-protector-strong, libssp linked statically")
    return()
endif()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
    message(STATUS "Hardening: dpkg-buildflags not found (package dpkg-dev), built without it")
    return()
endif()

# dpkg-buildflags --get NAME, as Debian builds a package with all hardening features. It runs in
# the source folder, so its -ffile-prefix-map turns source paths into ".".
function(tvhf_debian_flags name out)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS} --get ${name}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The build type chooses optimisation and debugging information (Release: -O3, none).
    list(FILTER flags EXCLUDE REGEX "^(-g[0-9]*|-O[0-9sgz]?)$")
    set(${out} ${flags} PARENT_SCOPE)
endfunction()

tvhf_debian_flags(CPPFLAGS cppflags)
tvhf_debian_flags(CXXFLAGS cxxflags)
tvhf_debian_flags(LDFLAGS ldflags)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    foreach(flag -fstack-clash-protection -fcf-protection)
        if(NOT flag IN_LIST cxxflags)
            list(APPEND cxxflags ${flag})
        endif()
    endforeach()
endif()

# _FORTIFY_SOURCE only works with optimisation; without it glibc's headers warn, and warnings are
# errors here. A Debug build keeps the other protections.
set(fortify ${cppflags})
list(FILTER fortify INCLUDE REGEX "^-D_FORTIFY_SOURCE")
list(FILTER cppflags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
add_compile_options(${cppflags} ${cxxflags} "$<$<NOT:$<CONFIG:Debug>>:${fortify}>")
add_link_options(${ldflags})
list(JOIN cppflags " " shown_cpp)
list(JOIN cxxflags " " shown_cxx)
list(JOIN ldflags " " shown_ld)
message(STATUS "Hardening (dpkg-buildflags): ${shown_cpp} ${fortify} ${shown_cxx} ${shown_ld}")
