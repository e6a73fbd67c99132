# The tier's two lists, tests/vm/kernels and tests/vm/programs, read in one place for the CMake
# files that register its runs (tests/vm/vm.py reads them for the scripts).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/kernels
             ${CMAKE_CURRENT_LIST_DIR}/programs)

# The names of the kernels of Debian architecture ARCH, in the file's order.
function(vm_kernels arch out)
    file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kernels lines REGEX "^[0-9]")
    set(names "")
    foreach(line ${lines})
        string(REGEX MATCH "^([^ \t]+)[ \t]+([^ \t]+)" _ "${line}")
        if(CMAKE_MATCH_2 STREQUAL arch)
            list(APPEND names ${CMAKE_MATCH_1})
        endif()
    endforeach()
    set(${out} ${names} PARENT_SCOPE)
endfunction()

# The architectures of the programs run on the kernels of Debian architecture ARCH.
function(vm_programs arch out)
    file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/programs lines REGEX "^${arch}[ \t]")
    string(REGEX REPLACE "^${arch}[ \t]+" "" line "${lines}")
    string(REGEX REPLACE "[ \t]+" ";" names "${line}")
    set(${out} ${names} PARENT_SCOPE)
endfunction()
