# ORVANE_UNITY_COMPONENTS: the component libraries compiled in batches of
# ORVANE_UNITY_COMPONENT_BATCH files, each batch one compilation unit (CMake's unity build).
# A component's headers (spdlog, fmt, JSON, GLib, OpenSSL, ...) then cost once a batch instead
# of once a file: the components of a build from scratch need about a quarter of the CPU time.
# CI, which keeps nothing it builds, turns it on (.ci/run); the shipped programs are built file
# by file.
#
# Files whose file-local names (anonymous namespaces, statics) repeat a name of another file
# of their component stay units of their own: in one unit the two would clash, or a call would
# silently take the other file's overload. So do files that include a kernel header that
# clashes with the C library's (linux/tcp.h and netinet/tcp.h declare the same structures).
# scripts/test.sh builds file by file again when a
# unity build of the components fails, so a new clash costs time, not the run.
option(ORVANE_UNITY_COMPONENTS "Compile the component libraries in unity batches" OFF)
set(ORVANE_UNITY_COMPONENT_BATCH 8 CACHE STRING "Component files compiled together in one unit")
set(orvane_unity_own_units
  runtime/shared_preferences.cpp
  runtime/os/linux_secure_storage.cpp
  engine/links/link_test_state.cpp
  engine/links/perf_test_base.cpp
  engine/links/socket_link_tester.cpp
  engine/links/turn_tcp_path_watch.cpp
  engine/os/tun_offload.cpp
  engine/tunnel_device_keeper.cpp
  controller/server_transfers.cpp
  controller/server_transport.cpp
  session/core_module_login.cpp
  session/core_module_queries.cpp
  session/core_module_token.cpp
  session/pac_file.cpp
  linkmanager/link_manager_notifications.cpp
  linkmanager/link_manager_turn.cpp
  linkmanager/link_manager_tunnels.cpp
  dns/os/resolv_conf_backend.cpp
  api/version_updater_module.cpp)

# orvane_unity_component(<target>): applies the setting to one component library (or to the
# tests' support library, whose files must keep their file-local names apart too).
function(orvane_unity_component target)
  if(NOT ORVANE_UNITY_COMPONENTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${ORVANE_UNITY_COMPONENT_BATCH})
  foreach(f ${orvane_unity_own_units})
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/${f})
      set_source_files_properties(${CMAKE_SOURCE_DIR}/src/${f} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
