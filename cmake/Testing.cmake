enable_testing()
include(GoogleTest)

# camstack_test(NAME <name> LABEL unit|integration|kernel SOURCES ... [LIBS ...]
#               [ENV VAR=VALUE ...] [SERIAL] [WHOLE])
# A GoogleTest program registered with CTest, one CTest entry per test case.
# SERIAL runs its cases alone: daemons whose frame clock a test steps on
# a deadline must not compete with the rest of the suite for the CPU.
# WHOLE registers one entry, named as the program, that runs every case in
# one process: for a program whose start costs far more than its cases.
function(camstack_test)
  cmake_parse_arguments(T "SERIAL;WHOLE" "NAME;LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(SANITIZE MATCHES "address")
    target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.cpp)
  endif()
  if(SANITIZE MATCHES "thread")
    target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.cpp)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_LIBS MATCHES "GTest::gtest_main|test_support_bus_main")
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  endif()
  # An empty value would take the next word as its own: ENVIRONMENT and
  # RUN_SERIAL go in only when given.
  set(props LABELS ${T_LABEL} TIMEOUT 300)
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_WHOLE)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES ${props})
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# The camera library's prepare reads colour-correction files from
# "/lib/firmware" under the root prefix (VISTRAD_ROOT). The build writes
# neutral ones (target cl_cc_firmware) into a root of their own:
# CAMSTACK_CC_FIRMWARE_ROOT, with the files in its lib/firmware.
set(CAMSTACK_CC_FIRMWARE_ROOT ${PROJECT_BINARY_DIR}/cc-firmware)

# camstack_cc_firmware(<target>)
# The target is built after the files and gets CL_CC_FIRMWARE_ROOT: point
# VISTRAD_ROOT at it, or install the files into a root of the test's own
# with tests/support/cc_firmware.h.
function(camstack_cc_firmware target)
  add_dependencies(${target} cl_cc_firmware)
  target_compile_definitions(${target} PRIVATE CL_CC_FIRMWARE_ROOT="${CAMSTACK_CC_FIRMWARE_ROOT}")
endfunction()

# camstack_sanitizer_suppressions(<dir>)
# In a ThreadSanitizer or AddressSanitizer build, every program under <dir>
# that is not a test (the daemons and tools the process tests start)
# carries the same suppressions as the tests: they report through the same
# outside libraries, and a report ends them with a failing status.
function(camstack_sanitizer_suppressions dir)
  set(files)
  if(SANITIZE MATCHES "thread")
    list(APPEND files tsan_suppressions)
  endif()
  if(SANITIZE MATCHES "address")
    list(APPEND files lsan_suppressions)
  endif()
  if(NOT files)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    foreach(f IN LISTS files)
      if(NOT srcs MATCHES "${f}\\.cpp")
        target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/${f}.cpp)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subdirs)
    camstack_sanitizer_suppressions(${s})
  endforeach()
endfunction()
