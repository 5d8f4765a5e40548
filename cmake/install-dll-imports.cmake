# Runs at install time: installs beside the program every DLL that the files `import_roots`
# (relative to the install prefix) import, and what those import in turn, taken from
# `dll_folders`. A name found in none of the folders is left to Windows. A stripped install strips
# them too: Debian's libstdc++-6.dll carries 20 MB of debugging information.
cmake_policy(VERSION 3.25)
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(pending ${import_roots})
set(seen)
while(pending)
    list(POP_FRONT pending file)
    execute_process(COMMAND ${objdump} -p ${prefix}/${file}
        OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    foreach(import IN LISTS imports)
        string(REGEX REPLACE "^DLL Name: *" "" name "${import}")
        string(STRIP "${name}" name)
        if(name IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${name})
        foreach(folder IN LISTS dll_folders)
            if(EXISTS ${folder}/${name})
                file(INSTALL ${folder}/${name} DESTINATION ${CMAKE_INSTALL_PREFIX})
                if(CMAKE_INSTALL_DO_STRIP)
                    execute_process(COMMAND ${strip} --strip-unneeded ${prefix}/${name}
                        COMMAND_ERROR_IS_FATAL ANY)
                endif()
                list(APPEND pending ${name})
                break()
            endif()
        endforeach()
    endforeach()
endwhile()
