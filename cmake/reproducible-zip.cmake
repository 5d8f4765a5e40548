# Run by CPack after it has written the packages (CPACK_POST_BUILD_SCRIPTS). CPack's zip takes the
# order of its entries from the folder listing and their times from the staged files, access and
# change times included; this writes the zip again from the same staged files with Info-ZIP's zip:
# entries in name order, each timed at SOURCE_DATE_EPOCH, without the extra fields that carry
# owners and further times, so that the same sources give the same bytes. scripts/windows-parts/sign.sh
# runs it too, with -P and the same variables, for the signed zip.
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
    return()
endif()

find_program(ZIP zip)
find_program(TOUCH touch)
if(NOT ZIP OR NOT TOUCH)
    message(FATAL_ERROR "reproducible-zip.cmake: needs zip (package zip) and GNU touch")
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "reproducible-zip.cmake: SOURCE_DATE_EPOCH is '${epoch}', not a number")
endif()
# The zip's MS-DOS times are local times: fix the zone too.
set(ENV{TZ} UTC)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(top ${package} NAME_WLE)
    file(GLOB_RECURSE files RELATIVE ${CPACK_TOPLEVEL_DIRECTORY}
        ${CPACK_TOPLEVEL_DIRECTORY}/${top}/*)
    if(NOT files)
        message(FATAL_ERROR "reproducible-zip.cmake: nothing staged under "
            "${CPACK_TOPLEVEL_DIRECTORY}/${top} for ${package}")
    endif()
    list(SORT files)
    list(JOIN files "\n" listing)
    file(WRITE ${CPACK_TOPLEVEL_DIRECTORY}/${top}.files "${listing}\n")
    execute_process(COMMAND ${TOUCH} -h -d @${epoch} ${files}
        WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}
        COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${package})
    # -X: no extra fields (owners, access and change times); -D: no folder entries.
    execute_process(COMMAND ${ZIP} -q -X -D -@ ${package}
        INPUT_FILE ${CPACK_TOPLEVEL_DIRECTORY}/${top}.files
        WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
