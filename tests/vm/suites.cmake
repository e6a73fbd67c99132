# The end-to-end suites inside each x86-64 kernel of tests/vm/kernels (tests/vm/suites.py), so that
# the ptys and n_tty under test are that kernel's. Included by tests/CMakeLists.txt once the suites
# are defined; the kernels are those the real-driver tier fetches.
if(NOT TARGET vm_init)
    return()
endif()
add_executable(vm_suite_init ${CMAKE_CURRENT_LIST_DIR}/suite_init.c ${CMAKE_CURRENT_LIST_DIR}/guest.c)
target_compile_options(vm_suite_init PRIVATE -Wall -Wextra -Werror -O2)
target_link_options(vm_suite_init PRIVATE -static)

# load_test runs most of the guests' time: it has a guest of its own, the other suites share one.
set(vm_suite_alone load_test)
set(vm_suite_shared "")
foreach(src ${e2e_sources})
    get_filename_component(name ${src} NAME_WE)
    if(NOT name IN_LIST vm_suite_alone)
        list(APPEND vm_suite_shared $<TARGET_FILE:${name}>)
    endif()
endforeach()

vm_kernels(amd64 vm_kernel_names)
foreach(kernel ${vm_kernel_names})
    set(suites ${CMAKE_CURRENT_LIST_DIR}/suites.py --kernel ${kernel}
        --cache ${CMAKE_CURRENT_BINARY_DIR}/vm/kernel-${kernel} --linetap $<TARGET_FILE:linetap>
        --init $<TARGET_FILE:vm_suite_init> --termrec $<TARGET_FILE:termrec>
        --faultshim $<TARGET_FILE:faultshim> --sim $<TARGET_FILE:linetap-sim>)
    add_test(NAME vm_suites.${kernel} COMMAND python3 ${suites}
             --work ${CMAKE_CURRENT_BINARY_DIR}/vm/suites-${kernel} ${vm_suite_shared})
    set(names vm_suites.${kernel})
    foreach(name ${vm_suite_alone})
        add_test(NAME vm_suites.${kernel}.${name} COMMAND python3 ${suites}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/vm/suites-${kernel}-${name}
                 $<TARGET_FILE:${name}>)
        list(APPEND names vm_suites.${kernel}.${name})
    endforeach()
    # One emulated CPU, which counts its own time: a loaded host makes a guest slower, not its
    # tests' waits shorter. The limit is some times what a guest takes on a loaded two-core host.
    set_tests_properties(${names} PROPERTIES TIMEOUT 900 PROCESSORS 1
                         FIXTURES_REQUIRED vm_kernel.${kernel} SKIP_RETURN_CODE 77)
    # The storm's guest is the longest run of all: it starts first.
    set_tests_properties(vm_suites.${kernel}.load_test PROPERTIES COST 150)
endforeach()

# The same suites in each other architecture's own kernel, as that architecture's build makes
# them (tests/vm/guest_suites.cmake), so that the termios2 record, the kernel's record of a
# signal action and the signal numbers under test are that architecture's, which qemu-user does
# not carry. A build not made, a kernel package or a QEMU that cannot be had: skipped.
option(LINETAP_VM_MALTA "Run the suites in the mips guests too (they stall now and then)" OFF)
vm_kernel_arches(vm_guest_arches)
list(REMOVE_ITEM vm_guest_arches amd64)
foreach(karch ${vm_guest_arches})
    vm_kernels(${karch} vm_kernel_names)
    vm_programs(${karch} vm_program_arches)
    foreach(kernel ${vm_kernel_names})
        set(cache ${CMAKE_CURRENT_BINARY_DIR}/vm/kernel-${kernel}-${karch})
        # arm64's is fetched by the PL011 tier's entry (tests/vm/pl011.cmake).
        if(NOT karch STREQUAL "arm64")
            add_test(NAME vm_kernel.${kernel}.${karch} COMMAND python3
                     ${CMAKE_CURRENT_LIST_DIR}/suites.py --fetch-only --arch ${karch}
                     --kernel ${kernel} --cache ${cache})
            set_tests_properties(vm_kernel.${kernel}.${karch} PROPERTIES TIMEOUT 300
                                 FIXTURES_SETUP vm_kernel.${kernel}.${karch} SKIP_RETURN_CODE 77)
        endif()
        foreach(arch ${vm_program_arches})
            set(out ${PROJECT_SOURCE_DIR}/build-${arch})
            set(programs "")
            # Not the storm: it sweeps timings, the same on every architecture, and would take
            # most of each guest's time.
            foreach(src ${e2e_sources})
                get_filename_component(name ${src} NAME_WE)
                if(NOT name IN_LIST vm_suite_alone)
                    list(APPEND programs ${out}/tests/${name})
                endif()
            endforeach()
            add_test(NAME vm_suites.${kernel}.${karch}.${arch} COMMAND python3
                     ${CMAKE_CURRENT_LIST_DIR}/suites.py --arch ${karch} --kernel ${kernel}
                     --build ${out} --sysroot /usr/${LINETAP_TRIPLE_${arch}} --cache ${cache}
                     --work ${CMAKE_CURRENT_BINARY_DIR}/vm/suites-${kernel}-${karch}-${arch}
                     ${programs})
            set_tests_properties(vm_suites.${kernel}.${karch}.${arch} PROPERTIES TIMEOUT 900
                                 PROCESSORS 1 COST 120 SKIP_RETURN_CODE 77
                                 FIXTURES_REQUIRED vm_kernel.${kernel}.${karch})
            # The Malta guests now and then stop sending on their second UART, the channel, and
            # idle until the limit: listed, but run only when asked for, until that is found.
            if(karch MATCHES "^mips" AND NOT LINETAP_VM_MALTA)
                set_tests_properties(vm_suites.${kernel}.${karch}.${arch} PROPERTIES DISABLED ON)
            endif()
        endforeach()
    endforeach()
endforeach()
