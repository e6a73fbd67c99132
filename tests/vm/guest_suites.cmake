# Another architecture's build: the end-to-end suites' programs alone, which the x86-64 build's
# VM tier runs in a guest of this architecture (tests/vm/suites.py); nothing is registered
# with ctest here, where no kernel of this architecture runs them.
file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
foreach(src ${e2e_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE harness GTest::gtest_main)
    target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)
    add_dependencies(${name} linetap termrec faultshim linetap-sim)
endforeach()
# The guest's init, static: the image holds no C library of its own for it.
add_executable(vm_suite_init ${CMAKE_CURRENT_SOURCE_DIR}/vm/suite_init.c ${CMAKE_CURRENT_SOURCE_DIR}/vm/guest.c)
target_compile_options(vm_suite_init PRIVATE -Wall -Wextra -Werror -O2)
target_link_options(vm_suite_init PRIVATE -static)
