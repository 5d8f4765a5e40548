# Writes the Windows installer for a zip, from the zip's own files: unpacks ZIP, takes the version
# from its name (tvhf-converter-X.Y.Z-win64.zip) and runs windows-msi.cmake on the unpacked
# folder. The one way the scripts make the MSI of a build (scripts/windows.sh, signed or not, and
# scripts/reproducible.sh):
#
#   cmake -D zip=DIR/tvhf-converter-X.Y.Z-win64.zip -P cmake/windows-msi-from-zip.cmake
#
# writes DIR/tvhf-converter-X.Y.Z-win64.msi (-D output=FILE.msi picks another name).
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED zip)
    message(FATAL_ERROR "windows-msi-from-zip.cmake: -D zip=... is required")
endif()
get_filename_component(zip "${zip}" ABSOLUTE)
get_filename_component(name "${zip}" NAME_WLE)
if(NOT EXISTS "${zip}" OR NOT name MATCHES "^tvhf-converter-(.+)-win64$")
    message(FATAL_ERROR "windows-msi-from-zip.cmake: ${zip} is not a tvhf-converter-X.Y.Z-win64.zip")
endif()
set(version ${CMAKE_MATCH_1})
get_filename_component(directory "${zip}" DIRECTORY)
if(NOT DEFINED output)
    set(output "${directory}/${name}.msi")
endif()
get_filename_component(output "${output}" ABSOLUTE)

# The zip as a user unpacks it: one folder.
set(unpacked "${output}.unpacked")
file(REMOVE_RECURSE "${unpacked}")
file(ARCHIVE_EXTRACT INPUT "${zip}" DESTINATION "${unpacked}")
if(NOT IS_DIRECTORY "${unpacked}/${name}")
    message(FATAL_ERROR "windows-msi-from-zip.cmake: ${zip} does not hold the folder ${name}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -D "folder=${unpacked}/${name}" -D "version=${version}"
        -D "output=${output}" -P ${CMAKE_CURRENT_LIST_DIR}/windows-msi.cmake
    COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${unpacked}")
