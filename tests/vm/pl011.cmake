# arm64's PL011: the programs tests/vm/programs names for arm64 on the kernel's amba-pl011 driver
# in an aarch64 VM, once on each arm64 kernel of tests/vm/kernels. The init is built static by Debian's cross compiler; a
# run without qemu-system-aarch64, the compiler or the arm64 build reports itself skipped.
find_program(LINETAP_AARCH64_CC ${LINETAP_TRIPLE_arm64}-gcc)
set(vm_init_arm64 ${CMAKE_CURRENT_BINARY_DIR}/vm_init_arm64)
if(LINETAP_AARCH64_CC)
    add_custom_command(OUTPUT ${vm_init_arm64}
                       COMMAND ${LINETAP_AARCH64_CC} -static -O2 -Wall -Wextra -Werror
                               -o ${vm_init_arm64} ${CMAKE_CURRENT_SOURCE_DIR}/init.c
                               ${CMAKE_CURRENT_SOURCE_DIR}/guest.c
                       DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/init.c ${CMAKE_CURRENT_SOURCE_DIR}/guest.c
                               ${CMAKE_CURRENT_SOURCE_DIR}/guest.h VERBATIM)
    add_custom_target(vm_init_arm64 ALL DEPENDS ${vm_init_arm64})
endif()
set(vm_pl011 ${CMAKE_CURRENT_SOURCE_DIR}/pl011.py)
vm_kernels(arm64 vm_kernel_names)
vm_programs(arm64 vm_program_arches)
foreach(kernel ${vm_kernel_names})
    set(cache ${CMAKE_CURRENT_BINARY_DIR}/kernel-${kernel}-arm64)
    add_test(NAME vm_kernel.${kernel}.arm64
             COMMAND ${vm_pl011} --fetch-only --kernel ${kernel} --cache ${cache})
    set_tests_properties(vm_kernel.${kernel}.arm64 PROPERTIES TIMEOUT 300
                         FIXTURES_SETUP vm_kernel.${kernel}.arm64)
    foreach(arch ${vm_program_arches})
        add_test(NAME vm_pl011.${kernel}.${arch} COMMAND ${vm_pl011} --kernel ${kernel}
                 --linetap ${variant_${arch}_bin} --sysroot /usr/${LINETAP_TRIPLE_${arch}}
                 --init ${vm_init_arm64} --work ${CMAKE_CURRENT_BINARY_DIR}/pl011-${kernel}-${arch}
                 --cache ${cache})
        # One emulated CPU, as the x86-64 guests.
        set_tests_properties(vm_pl011.${kernel}.${arch} PROPERTIES TIMEOUT 300 PROCESSORS 1
                             FIXTURES_REQUIRED vm_kernel.${kernel}.arm64 SKIP_RETURN_CODE 77)
    endforeach()
endforeach()

# 32-bit ARM's virt machine: the armhf and armel programs on the armhf kernel's PL011, with the
# armhf build's init.
vm_kernels(armhf vm_kernel_names)
vm_programs(armhf vm_program_arches)
set(init ${PROJECT_SOURCE_DIR}/build-armhf/tests/vm_init)
foreach(kernel ${vm_kernel_names})
    foreach(arch ${vm_program_arches})
        add_test(NAME vm_pl011.${kernel}.armhf.${arch} COMMAND ${vm_pl011} --machine armhf
                 --kernel ${kernel} --linetap ${variant_${arch}_bin}
                 --sysroot /usr/${LINETAP_TRIPLE_${arch}} --init ${init}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/pl011-${kernel}-armhf-${arch}
                 --cache ${CMAKE_CURRENT_BINARY_DIR}/kernel-${kernel}-armhf)
        set_tests_properties(vm_pl011.${kernel}.armhf.${arch} PROPERTIES TIMEOUT 300 PROCESSORS 1
                             FIXTURES_REQUIRED vm_kernel.${kernel}.armhf SKIP_RETURN_CODE 77)
    endforeach()
endforeach()
