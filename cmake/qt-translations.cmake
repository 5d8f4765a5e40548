# Where Qt keeps its own translations, asked of Qt rather than written down: the Qt built against
# (QT6_INSTALL_TRANSLATIONS under its prefix) first, then the Qt whose tools run the build (its
# qtpaths). A cross-build's Qt may carry none (the Qt for Windows built here is qtbase alone); the
# host Qt's are the same files, as a .qm file is the same on every platform.

# tvhf_find_qt_translation(NAME VARIABLE): sets VARIABLE to the path of Qt's translation NAME
# (qtbase_ar.qm), or to VARIABLE-NOTFOUND, and the variable VARIABLE_SEARCHED to the folders
# looked in.
function(tvhf_find_qt_translation name variable)
    set(folders ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS})
    if(TARGET Qt6::qtpaths)
        get_target_property(qtpaths Qt6::qtpaths LOCATION)
        execute_process(COMMAND ${qtpaths} -query QT_INSTALL_TRANSLATIONS
            OUTPUT_VARIABLE host_folder OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
        if(status EQUAL 0 AND host_folder)
            list(APPEND folders ${host_folder})
        endif()
    endif()
    list(REMOVE_DUPLICATES folders)
    set(found ${variable}-NOTFOUND)
    foreach(folder IN LISTS folders)
        if(EXISTS ${folder}/${name})
            set(found ${folder}/${name})
            break()
        endif()
    endforeach()
    set(${variable} ${found} PARENT_SCOPE)
    set(${variable}_SEARCHED ${folders} PARENT_SCOPE)
endfunction()
