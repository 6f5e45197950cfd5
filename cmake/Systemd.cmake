# Where the service manager's files go, as folders below the install prefix,
# so that `cmake --install --prefix P` keeps them inside P. systemd's
# pkg-config file names the folders it reads; they are asked for with its
# prefixes replaced by a marker, and the marker taken off again.
#   CAMSTACK_SYSTEMD_UNITDIR   units (lib/systemd/system)
#   CAMSTACK_SYSUSERSDIR       sysusers.d files (lib/sysusers.d)
#   CAMSTACK_TMPFILESDIR       tmpfiles.d files (lib/tmpfiles.d)
function(_camstack_systemd_dir out variable fallback)
  set(dir ${fallback})
  if(PKG_CONFIG_EXECUTABLE)
    set(marker /camstack-prefix)
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=${marker}
              --define-variable=root_prefix=${marker} --define-variable=rootprefix=${marker}
              --variable=${variable} systemd
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND value MATCHES "^${marker}/(.+)$")
      set(dir ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} ${dir} CACHE STRING "Folder below the prefix for ${variable}")
endfunction()
_camstack_systemd_dir(CAMSTACK_SYSTEMD_UNITDIR systemd_system_unit_dir lib/systemd/system)
_camstack_systemd_dir(CAMSTACK_SYSUSERSDIR sysusers_dir lib/sysusers.d)
_camstack_systemd_dir(CAMSTACK_TMPFILESDIR tmpfiles_dir lib/tmpfiles.d)

# camstack_install_unit(<template>)
# Installs the unit <template> names without its ".in"; its @BINDIR@,
# @SBINDIR@ and @LIBDIR@ name the folders of the prefix given at install
# time (`cmake --install --prefix` may differ from CMAKE_INSTALL_PREFIX),
# so ExecStart points at what was installed. Each install makes its unit in
# a folder of its own, which it removes: several installs of one build tree
# may run at once (the install test's programs do).
function(camstack_install_unit template)
  get_filename_component(source ${template} ABSOLUTE)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  install(CODE "
    foreach(_kind BINDIR SBINDIR LIBDIR)
      set(_dir \"${CMAKE_INSTALL_BINDIR}\")
      if(_kind STREQUAL SBINDIR)
        set(_dir \"${CMAKE_INSTALL_SBINDIR}\")
      elseif(_kind STREQUAL LIBDIR)
        set(_dir \"${CMAKE_INSTALL_LIBDIR}\")
      endif()
      if(IS_ABSOLUTE \"\${_dir}\")
        set(\${_kind} \"\${_dir}\")
      else()
        set(\${_kind} \"\${CMAKE_INSTALL_PREFIX}/\${_dir}\")
      endif()
    endforeach()
    string(RANDOM LENGTH 16 _made)
    set(_made \"${CMAKE_CURRENT_BINARY_DIR}/install-time/\${_made}\")
    configure_file(\"${source}\" \"\${_made}/${name}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CAMSTACK_SYSTEMD_UNITDIR}\"
         TYPE FILE FILES \"\${_made}/${name}\")
    file(REMOVE_RECURSE \"\${_made}\")")
endfunction()
