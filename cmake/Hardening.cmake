# The hardening a distribution's build adds, made by this build itself, as
# the camera's image comes from it: a stack protector, the C library's
# checked string and memory calls (_FORTIFY_SOURCE) and full RELRO with
# immediate binding, in every build type but Debug (PIE is on for the whole
# tree). The kernel modules are built by kbuild with the kernel's own flags.
#
# _FORTIFY_SOURCE needs the optimiser, and it is left out of sanitizer and
# fuzz builds: its checked copies of memcpy and the like bypass the
# sanitizers' own checks of those calls.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
set(CAMSTACK_HARDENED OFF)
set(CAMSTACK_FORTIFIED OFF)
if(NOT _build_type STREQUAL "DEBUG")
  set(CAMSTACK_HARDENED ON)
  add_compile_options(-fstack-protector-strong)
  add_link_options(LINKER:-z,relro,-z,now)
  set(_optimised "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${_build_type}}")
  if(NOT SANITIZE AND NOT FUZZ AND _optimised MATCHES "(^| )-O([1-3gsz]|fast)?( |$)")
    set(CAMSTACK_FORTIFIED ON)
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
endif()
