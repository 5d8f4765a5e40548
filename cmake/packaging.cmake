# What `cmake --install` puts in a prefix, and the Debian package CPack makes of it. The program
# itself is installed by src/app; this adds the menu entry and the package's metadata.
include(GNUInstallDirs)

# Linux desktops find programs through desktop entries; Windows and macOS have no such file (the
# macOS bundle carries its own Info.plist).
if(UNIX AND NOT APPLE)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/tvhf-converter.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

set(CPACK_PACKAGE_NAME tvhf-converter)
set(CPACK_PACKAGE_VENDOR "tvhf-converter maintainers")
set(CPACK_PACKAGE_CONTACT "tvhf-converter maintainers <maintainers@users.noreply.c-seed-b31fdc3f.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Check and convert TV and HF firmware images")
set(CPACK_PACKAGE_DESCRIPTION "A desktop program with an Arabic interface that tells whether a
firmware image (.bin) is of the TV or the HF variant by the signature at offset
0x1A000, and writes a converted copy carrying the other signature. The chosen
image itself is never changed.")
set(CPACK_STRIP_FILES ON)

# Windows and macOS ship the folder or bundle that windeployqt or macdeployqt fills (README).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB)
endif()
# tvhf-converter_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries come from what the binary links. Beyond them: a font that has Arabic, and the
# platform plugins, without which Qt opens no window and which libqt6gui6 only recommends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, qt6-qpa-plugins")

include(CPack)
