# The bus policies go to share/dbus-1/system.d below the install prefix, so
# that `cmake --install --prefix P` (and DESTDIR) stage everything inside P.
# The system bus reads its policies from /usr/share/dbus-1/system.d and
# /etc/dbus-1/system.d only, while the service manager also reads the units,
# sysusers.d and tmpfiles.d files below /usr/local: an install under any
# other prefix (the default /usr/local among them) gives services that start
# but cannot own their names. The install says so, in one line at its end.
#   camstack_install_bus_policy(<file>)   installs a policy file
#   camstack_bus_policy_notice()          the line, once every policy is known
set(CAMSTACK_BUS_POLICYDIR ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)

function(camstack_install_bus_policy file)
  install(FILES ${file} DESTINATION ${CAMSTACK_BUS_POLICYDIR})
  get_filename_component(name ${file} NAME)
  set_property(GLOBAL APPEND PROPERTY CAMSTACK_BUS_POLICIES ${name})
endfunction()

function(camstack_bus_policy_notice)
  get_property(policies GLOBAL PROPERTY CAMSTACK_BUS_POLICIES)
  if(NOT policies)
    return()
  endif()
  list(JOIN policies " and " names)
  # The prefix is the one given at install time, which may differ from
  # CMAKE_INSTALL_PREFIX; DESTDIR only stages, so it is left out.
  install(CODE "
    set(_dir \"${CAMSTACK_BUS_POLICYDIR}\")
    if(NOT IS_ABSOLUTE \"\${_dir}\")
      set(_dir \"\${CMAKE_INSTALL_PREFIX}/\${_dir}\")
    endif()
    cmake_path(NORMAL_PATH _dir)
    if(NOT _dir STREQUAL \"/usr/share/dbus-1/system.d\" AND NOT _dir STREQUAL \"/etc/dbus-1/system.d\")
      message(NOTICE \"Bus policies: the system bus does not read \${_dir}, so the services could not own their names; for a system install use --prefix /usr, or copy ${names} from there to /etc/dbus-1/system.d\")
    endif()")
endfunction()
