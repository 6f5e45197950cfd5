enable_testing()
include(GoogleTest)

# camstack_test(NAME <name> LABEL unit|integration|kernel SOURCES ... [LIBS ...]
#               [ENV VAR=VALUE ...] [SERIAL])
# A GoogleTest program registered with CTest, one CTest entry per test case,
# or with TEST_EACH_CASE off one entry, named as the program, that runs every
# case in one process. SERIAL runs its cases alone: daemons whose frame clock
# a test steps on a deadline must not compete with the rest of the suite for
# the CPU.
#
# Under an emulator (a cross build's tests under qemu-user) each process start
# costs about 0.2 CPU-s, more than most cases take: there every program is
# one entry (TEST_EACH_CASE off), less the cases that cannot run under
# user-mode emulation:
# - they start another program of the build (a helper, a trial run, a death
#   test's re-run of itself): without binfmt_misc the host kernel cannot run
#   it, and registering the emulator there would change the host;
# - qemu-user answers ioctls it does not know with ENOSYS: the dma-buf sync
#   on a file that is no dma-buf (the kernel says ENOTTY), an ioctl on a
#   closed descriptor (the kernel says EBADF), and the terminal attribute
#   calls of sid's C library (TCGETS2, TCSETS2), which qemu 7.2 does not
#   know: a terminal query finds no terminal, and the thermal lens's line,
#   a pseudo-terminal in its tests, cannot be set raw, so those tests wait
#   for a start-up that never comes.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(_each_case OFF)
else()
  set(_each_case ON)
endif()
option(TEST_EACH_CASE "One CTest entry per test case (off: one per program)" ${_each_case})
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(CAMSTACK_TEST_FILTER "-TuningTest.LoadBinsFailures:TuningTest.GeneratedFilesHaveTheirSizesAndIdentityCube")
  string(APPEND CAMSTACK_TEST_FILTER ":BackEndUnitTest.FirstModelOfTheProcessHasIdZero:TFLiteUnitTest.*")
  string(APPEND CAMSTACK_TEST_FILTER ":TFLiteModelCheck.*:TFLiteUnitLifetime.*")
  string(APPEND CAMSTACK_TEST_FILTER ":Requests.TheOlderRunSynchronisesDmaBufTensorsFirst")
  string(APPEND CAMSTACK_TEST_FILTER ":LogConsole.EnabledOnlyWithATerminal:SimSoc.DescriptorsSurviveDupAndAreFreedOnClose")
  string(APPEND CAMSTACK_TEST_FILTER ":LensMcuTest.ADeviceThatDidNotOpenFailsEveryAccess")
  string(APPEND CAMSTACK_TEST_FILTER ":ThermalLensTest.*:SimulatedThermalLensTest.*:SimSocPreload.*")
  string(APPEND CAMSTACK_TEST_FILTER ":QvdModelEnv.FailuresFromTheEnvironment")
else()
  set(CAMSTACK_TEST_FILTER "*")
endif()

function(camstack_test)
  cmake_parse_arguments(T "SERIAL" "NAME;LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # (a sanitizer build's suppressions come with camstack_sanitizer_suppressions)
  add_executable(${T_NAME} ${T_SOURCES})
  # a failed SetUpTestSuite fails its tests rather than skipping them
  if(NOT TARGET camstack_suite_setup_failures)
    add_library(camstack_suite_setup_failures OBJECT ${PROJECT_SOURCE_DIR}/tests/support/suite_setup_failures.cpp)
    target_link_libraries(camstack_suite_setup_failures PRIVATE GTest::gtest)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} camstack_suite_setup_failures GTest::gtest GTest::gmock
                        Threads::Threads)
  # What the code under test sends to syslog goes to the simulated device's
  # system log (sim/soc/syslog.cpp), never to this machine's console, in
  # test programs that do not link the simulated SoC as well.
  target_sources(${T_NAME} PRIVATE $<TARGET_OBJECTS:simsyslog_objects>)
  target_link_libraries(${T_NAME} PRIVATE ${CMAKE_DL_LIBS})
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
  if(NOT TEST_EACH_CASE)
    # all the program's cases, each with the time of one
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_filter=${CAMSTACK_TEST_FILTER})
    set_tests_properties(${T_NAME} PROPERTIES ${props} TIMEOUT 900)
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_FILTER "${CAMSTACK_TEST_FILTER}"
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
# (tests, and the daemons and tools the process tests start) carries the
# suppressions: they report through the same outside libraries, and a report
# ends them with a failing status. The top folder calls it once, after every
# folder was added.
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
