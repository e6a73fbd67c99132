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
# The guests' inits, static: the images hold no C library of their own for them. The
# real-driver tier's init and chips too, for i386's PC (tests/vm/CMakeLists.txt).
set(vm ${CMAKE_CURRENT_SOURCE_DIR}/vm)
add_executable(vm_suite_init ${vm}/suite_init.c ${vm}/guest.c)
add_executable(vm_init ${vm}/init.c ${vm}/guest.c)
add_executable(vm_chips ${vm}/chips.c ${vm}/guest.c)
foreach(t vm_suite_init vm_init vm_chips)
    target_compile_options(${t} PRIVATE -Wall -Wextra -Werror -O2 -pthread)
    target_link_options(${t} PRIVATE -static -pthread)
endforeach()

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
