# The heap allocator of the programs that carry packets: the service and the engine harness (the
# engine of the end-to-end tests and benches). ORVANE_MALLOC: "jemalloc" (the default) or
# "system" (the C library's malloc).
#
# glibc gives each thread that allocates an arena of its own (up to eight per core) and every
# arena keeps the free memory of its busiest moment: after flows through 200 links a hub held
# about 620 KiB per link, against about 400 with jemalloc, which gives back pages freed for a
# while (bench/many_peers.sh; README, "Many peers on one device"). jemalloc's settings (one
# arena, no per-thread caches, a background purge) are in jemalloc_conf.c. Sanitizer and fuzzing
# builds keep the system allocator: the sanitizers bring their own.
set(ORVANE_MALLOC "jemalloc" CACHE STRING "Heap allocator of the service and the engine harness: jemalloc or system")
set_property(CACHE ORVANE_MALLOC PROPERTY STRINGS jemalloc system)
if(ORVANE_SANITIZE OR ORVANE_BUILD_FUZZ)
  set(orvane_malloc_used system)
else()
  set(orvane_malloc_used ${ORVANE_MALLOC})
endif()
if(orvane_malloc_used STREQUAL "jemalloc")
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
elseif(NOT orvane_malloc_used STREQUAL "system")
  message(FATAL_ERROR "ORVANE_MALLOC must be jemalloc or system, not '${ORVANE_MALLOC}'")
endif()

# orvane_link_allocator(<program>): the program takes its malloc and operator new from the
# chosen allocator. The library is linked even where the linker drops unused ones
# (--as-needed): the program names none of its symbols itself, it replaces the C library's.
# With jemalloc the program also carries its settings (cmake/jemalloc_conf.c: freed pages go
# back to the system within seconds, also while the process is idle), the one place they are
# set.
function(orvane_link_allocator target)
  if(orvane_malloc_used STREQUAL "jemalloc")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/jemalloc_conf.c)
    # One item, so that CMake neither splits nor reorders it.
    target_link_libraries(
      ${target} PRIVATE "-Wl,--push-state,--no-as-needed,${JEMALLOC_LINK_LIBRARIES},--pop-state")
  endif()
endfunction()
