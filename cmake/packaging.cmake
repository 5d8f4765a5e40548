# What `cmake --install` puts in a prefix (and so in the Debian package that debian/rules builds),
# and CPack's metadata for the Windows zip. The program itself is installed by src/app; this adds
# the menu entry, its icon, the AppStream data, the manual page, the copyright and changelog.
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

# A reproducible zip: every time stamp in it is the date of the latest changelog entry, unless
# SOURCE_DATE_EPOCH is set already (cmake/cpack-reproducible.cmake sets it when CPack runs). The
# ZIP generator takes the staged files' own times and the folder listing's order, so the zip is
# written again from the same files (cmake/reproducible-zip.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/changelog-date.cmake)
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
tvhf_changelog_epoch(${changelog} CPACK_TVHF_SOURCE_DATE_EPOCH)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-reproducible.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/reproducible-zip.cmake)
# Folders made on the way would take their modes from the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Windows ships a zip of one folder, tvhf-converter-<version>-win64 (cmake/windows-deploy.cmake);
# macOS the bundle that macdeployqt fills (docs/packaging.md); Debian and its derivatives the
# package that debian/ describes, built by dpkg-buildpackage (scripts/debian-build.sh).
if(WIN32)
    set(CPACK_GENERATOR ZIP)
endif()

include(CPack)
