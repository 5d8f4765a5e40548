# What the Windows zip holds beside the program (installed by src/app): the DLLs it loads, found
# from the imports of the program and of the two Qt plugins it needs, and the licences that come
# with them. MinGW builds only; an MSVC build is deployed with windeployqt (docs/windows.md).

# The Windows platform, and the native look of the widgets.
install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsIntegrationPlugin LIBRARY DESTINATION platforms)
install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsVistaStylePlugin LIBRARY DESTINATION styles)

# Qt's own texts in Arabic (its message boxes' buttons, its file dialog), where Qt keeps them
# (cmake/qt-translations.cmake).
install(FILES ${TVHF_QT_ARABIC} DESTINATION translations)

# Qt's DLLs and the MinGW runtime's; every other import is part of Windows (scripts/windows.sh
# checks each one against a Windows system folder). CMake's own resolver cannot be used from
# Linux: it looks for the imports under lower-case names.
set(dll_folders ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS})
foreach(dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    get_filename_component(folder ${path} DIRECTORY)
    list(APPEND dll_folders ${folder})
endforeach()
install(CODE "
    set(objdump [[${CMAKE_OBJDUMP}]])
    set(strip [[${CMAKE_STRIP}]])
    set(dll_folders [[${dll_folders}]])
    set(import_roots tvhf-converter.exe platforms/qwindows.dll styles/qwindowsvistastyle.dll)
    include([[${CMAKE_CURRENT_LIST_DIR}/install-dll-imports.cmake]])
")

# The project's licence; Qt's (it is used under the LGPL-3.0) with the source it was built from;
# and the MinGW runtime's, as Debian states them.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(DIRECTORY ${QT6_INSTALL_PREFIX}/LICENSES/ DESTINATION LICENSES/Qt)
install(FILES ${QT6_INSTALL_PREFIX}/SOURCE.txt DESTINATION LICENSES/Qt)
install(FILES /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright
    DESTINATION LICENSES/MinGW RENAME gcc-runtime.txt)
install(FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright
    DESTINATION LICENSES/MinGW RENAME mingw-w64.txt)
