# Another architecture's build: the end-to-end suites' programs alone, which the x86-64 build's
# VM tier runs in a guest of this architecture (tests/vm/suites.py); nothing is registered
# with ctest here, where no kernel of this architecture runs them.
file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
# mips's C library keeps no speed words in its termios, which these two compare.
set(no_speed_words echo_test lineconf_test)
foreach(src ${e2e_sources})
    get_filename_component(name ${src} NAME_WE)
    if(LINETAP_ARCH MATCHES "^mips" AND name IN_LIST no_speed_words)
        continue()
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE harness GTest::gtest_main)
    target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)
    add_dependencies(${name} linetap termrec faultshim linetap-sim)
endforeach()
# The guest's init, static: the image holds no C library of its own for it.
add_executable(vm_suite_init ${CMAKE_CURRENT_SOURCE_DIR}/vm/suite_init.c ${CMAKE_CURRENT_SOURCE_DIR}/vm/guest.c)
target_compile_options(vm_suite_init PRIVATE -Wall -Wextra -Werror -O2)
target_link_options(vm_suite_init PRIVATE -static)

# mips and powerpc number their termios apart from x86, whose numbering the suites' literals,
# flag names and the recorder's log use: their records are held in x86's numbering, translated
# where they meet the system (x86_termios.h). The #defines are written from the header's list.
if(LINETAP_ARCH MATCHES "^(mips|ppc)")
    set(list ${CMAKE_CURRENT_SOURCE_DIR}/vm/x86_termios.h)
    file(READ ${list} text)
    string(REGEX MATCHALL "X\\([A-Z0-9]+, [0-9a-fx]+\\)" pairs "${text}")
    set(defs "// Written by the build from x86_termios.h's list.\n#include \"${list}\"\n")
    foreach(p ${pairs})
        string(REGEX REPLACE "X\\(([A-Z0-9]+), ([0-9a-fx]+)\\)" "#undef \\1\n#define \\1 \\2\n" d "${p}")
        string(APPEND defs "${d}")
    endforeach()
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/x86_numbering.h CONTENT "${defs}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
    add_library(x86_termios STATIC vm/x86_termios.cpp)
    target_compile_options(x86_termios PRIVATE -Wall -Wextra -Werror)
    set(x86_numbering "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_BINARY_DIR}/x86_numbering.h>")
    target_compile_options(harness PRIVATE ${x86_numbering})
    target_link_libraries(harness PUBLIC x86_termios)
    foreach(src ${e2e_sources})
        get_filename_component(name ${src} NAME_WE)
        if(TARGET ${name})
            target_compile_options(${name} PRIVATE ${x86_numbering})
        endif()
    endforeach()
endif()
