# What `cmake --install` puts in a prefix, and the Debian package CPack makes of it. The program
# itself is installed by src/app; this adds the menu entry, its icon, the AppStream data, the
# manual page, the copyright and changelog, and the package's metadata.
include(GNUInstallDirs)

# Linux desktops find programs through desktop entries and icon themes, and Debian wants a manual
# page and the copyright and changelog in the package's doc folder. Windows and macOS have none of
# these (the macOS bundle carries its own Info.plist).
if(UNIX AND NOT APPLE)
    set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
    install(FILES ${packaging_dir}/tvhf-converter.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${packaging_dir}/tvhf-converter.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # Software centres (GNOME Software, KDE Discover) list installed programs from AppStream data.
    install(FILES ${packaging_dir}/example.c_seed_b31fdc3f.tvhf_converter.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

    # Debian ships manual pages and changelogs gzipped; -n leaves the name and time out of the
    # header, so the same sources give the same bytes.
    find_program(GZIP gzip REQUIRED)
    set(compressed_dir ${PROJECT_BINARY_DIR}/packaging)
    set(compressed)
    foreach(name tvhf-converter.1 changelog)
        add_custom_command(OUTPUT ${compressed_dir}/${name}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed_dir}
            COMMAND ${CMAKE_COMMAND} -E copy ${packaging_dir}/${name} ${compressed_dir}/${name}
            COMMAND ${GZIP} -9nf ${compressed_dir}/${name}
            DEPENDS ${packaging_dir}/${name}
            COMMENT "Compressing ${name}"
            VERBATIM)
        list(APPEND compressed ${compressed_dir}/${name}.gz)
    endforeach()
    add_custom_target(compressed_docs ALL DEPENDS ${compressed})
    install(FILES ${compressed_dir}/tvhf-converter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${compressed_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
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

# Reproducible packages: every time stamp in them is the date of the latest changelog entry,
# unless SOURCE_DATE_EPOCH is set already (cmake/cpack-reproducible.cmake sets it when CPack
# runs). The ZIP generator takes the staged files' own times and the folder listing's order, so
# the zip is written again from the same files (cmake/reproducible-zip.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/changelog-date.cmake)
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
tvhf_changelog_epoch(${changelog} CPACK_TVHF_SOURCE_DATE_EPOCH)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-reproducible.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/reproducible-zip.cmake)
# Folders made on the way would take their modes from the umask. CPack 3.25 still takes the modes
# of the .deb's own members (debian-binary, control.tar.gz, data.tar.gz) from the umask cpack runs
# under: the scripts run it under 022.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Windows ships a zip of one folder, tvhf-converter-<version>-win64 (cmake/windows-deploy.cmake);
# macOS the bundle that macdeployqt fills (docs/packaging.md).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB)
elseif(WIN32)
    set(CPACK_GENERATOR ZIP)
endif()
# tvhf-converter_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries come from what the binary links. Beyond them: a font that has Arabic, and the
# platform plugins, without which Qt opens no window and which libqt6gui6 only recommends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, qt6-qpa-plugins, qt6-translations-l10n")
# Lets Qt use the desktop's own file dialogs on GNOME and similar desktops.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-gtk-platformtheme")

include(CPack)
