# Read by CPack before it writes a package (CPACK_PROJECT_CONFIG_FILE): the packages' time stamps
# come from SOURCE_DATE_EPOCH, which defaults to the date of the latest changelog entry.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_TVHF_SOURCE_DATE_EPOCH})
endif()
