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
    # The row's words less the first (a REGEX REPLACE anchored at ^ would strip a build named
    # as the kernel's architecture too: armhf's).
    string(REGEX REPLACE "[ \t]+" ";" names "${lines}")
    list(POP_FRONT names)
    set(${out} ${names} PARENT_SCOPE)
endfunction()

# The Debian architectures of the kernels, each once, in the file's order.
function(vm_kernel_arches out)
    file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kernels lines REGEX "^[0-9]")
    set(arches "")
    foreach(line ${lines})
        string(REGEX MATCH "^[^ \t]+[ \t]+([^ \t]+)" _ "${line}")
        list(APPEND arches ${CMAKE_MATCH_1})
    endforeach()
    list(REMOVE_DUPLICATES arches)
    set(${out} ${arches} PARENT_SCOPE)
endfunction()
