# The kernel modules compiled with kbuild for arm64 against Debian's arm64
# kernel headers in the sysroot, with the cross compiler. That configuration
# has the device tree on (CONFIG_OF, CONFIG_OF_GPIO) as the camera does, so
# the calls each module makes only on its device-tree path must appear among
# its undefined symbols. Any compiler or modpost warning fails the check.
# kbuild's host tools (fixdep, modpost) are the amd64 build of Debian's
# linux-kbuild package of the headers' version, unpacked in the sysroot.
#   cmake -DSRC=<source root> -DWORK=<work dir> -DHEADERS=<headers dir>
#         -DCROSS=aarch64-linux-gnu- -DMODULES=a;b;c -P kbuild_check_arm64.cmake
foreach(v SRC WORK HEADERS CROSS MODULES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "kbuild_check_arm64: ${v} not given")
  endif()
endforeach()
if(NOT EXISTS ${HEADERS}/Makefile)
  message(FATAL_ERROR "no arm64 kernel headers in ${HEADERS} (scripts/setup-arm64 fetches them)")
endif()
message(STATUS "kernel headers: ${HEADERS}")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/drivers ${WORK}/sim/kernel)
file(COPY ${SRC}/sim/kernel/vendor ${SRC}/sim/kernel/kbuild DESTINATION ${WORK}/sim/kernel)
file(COPY ${SRC}/devif DESTINATION ${WORK})
foreach(m ${MODULES})
  file(COPY ${SRC}/drivers/${m} DESTINATION ${WORK}/drivers)
endforeach()

# One kbuild run for the stub and every module, so that modpost sees the
# stub's exports and kbuild's own start is paid once.
set(kbuild "obj-m += sim/kernel/kbuild/\n")
foreach(m ${MODULES})
  string(APPEND kbuild "obj-m += drivers/${m}/\n")
endforeach()
file(WRITE ${WORK}/Kbuild "${kbuild}")
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(
  COMMAND make -C ${HEADERS} M=${WORK} ARCH=arm64 CROSS_COMPILE=${CROSS} -j${jobs} modules
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message("${out}")
  message(SEND_ERROR "FAIL: kbuild of the modules")
elseif(out MATCHES "[Ww][Aa][Rr][Nn][Ii][Nn][Gg]")
  message("${out}")
  message(SEND_ERROR "FAIL: warnings building the modules")
endif()

set(needs_spindrel of_find_compatible_node gpio_request request_threaded_irq proc_create seq_read)
set(needs_corvelink of_get_property)
set(needs_lumdrake of_find_property)
foreach(m ${MODULES})
  set(ko ${WORK}/drivers/${m}/${m}.ko)
  if(NOT EXISTS ${ko})
    message(SEND_ERROR "FAIL: ${m}.ko was not built")
    continue()
  endif()
  execute_process(COMMAND ${CROSS}nm -u ${ko} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "FAIL: ${CROSS}nm cannot read ${m}.ko")
  endif()
  foreach(s ${needs_${m}})
    if(NOT undefined MATCHES "U ${s}\n")
      message(SEND_ERROR "FAIL: ${m}.ko does not call ${s}")
    endif()
  endforeach()
  message(STATUS "ok: ${m}.ko")
endforeach()
