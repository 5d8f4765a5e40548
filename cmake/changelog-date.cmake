# tvhf_changelog_epoch(CHANGELOG OUT): seconds since 1970-01-01 UTC of the latest entry of a Debian
# changelog, from its trailer line " -- Name <mail>  Wed, 16 Dec 2026 05:00:00 +0000". Plain CMake,
# so that it gives the same answer on every host.
function(tvhf_changelog_epoch changelog out)
    file(STRINGS ${changelog} trailers REGEX "^ -- .*>  ")
    list(GET trailers 0 trailer)
    set(date_regex "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) "
        "([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
    string(CONCAT date_regex ${date_regex})
    if(NOT trailer MATCHES "${date_regex}")
        message(FATAL_ERROR "${changelog}: no date in its latest entry's line '${trailer}'")
    endif()
    set(day ${CMAKE_MATCH_1})
    set(month_name ${CMAKE_MATCH_2})
    set(year ${CMAKE_MATCH_3})
    math(EXPR seconds_of_day "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
    # The zone's offset was added to UTC to give the local time written: take it off again.
    math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND months ${month_name} month)
    if(month LESS 0)
        message(FATAL_ERROR "${changelog}: unknown month '${month_name}' in '${trailer}'")
    endif()
    # Days from 1970-01-01 of a date in the proleptic Gregorian calendar, counting years from
    # March so that the leap day comes last (H. Hinnant's days_from_civil). month is 0-based.
    if(month LESS 2)
        math(EXPR year "${year} - 1")
        math(EXPR shifted "${month} + 10")
    else()
        math(EXPR shifted "${month} - 2")
    endif()
    math(EXPR era "${year} / 400")
    math(EXPR year_of_era "${year} - ${era} * 400")
    math(EXPR day_of_year "(153 * ${shifted} + 2) / 5 + ${day} - 1")
    math(EXPR day_of_era
        "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
    math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
    math(EXPR epoch "${days} * 86400 + ${seconds_of_day} - ${offset}")
    set(${out} ${epoch} PARENT_SCOPE)
endfunction()
