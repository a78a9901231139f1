# Optional parts of the build.  A part whose dependency is missing is
# skipped with one line that names the Debian package; with
# TZL_REQUIRE_ALL=ON (as CI sets it) the configure fails instead, so that
# nothing is skipped silently.
#
#   tzl_skip_part(TZL_BUILD_PYTHON "the Python package" "python3-numpy")
#   return()
#
# Call it from the part's own CMakeLists.txt (or the file that adds it),
# then return() from that file.
set_property(GLOBAL PROPERTY TZL_SKIPPED_PARTS "")

macro(tzl_skip_part option_name what packages)
  if(TZL_REQUIRE_ALL)
    message(FATAL_ERROR "${what} needs the Debian package(s): ${packages} "
                        "(scripts/deps installs them; TZL_REQUIRE_ALL is ON)")
  endif()
  message(STATUS "Skipping ${what}: install ${packages} (Debian) to build it")
  set_property(GLOBAL APPEND PROPERTY TZL_SKIPPED_PARTS "${option_name}")
  set(${option_name} OFF)
endmacro()

# tzl_drop_parts(<why> <PART>...): the named parts that are on are not built
# here, for a reason no package can mend (the platform, another part off).
function(tzl_drop_parts why)
  foreach(part IN LISTS ARGN)
    if(TZL_BUILD_${part})
      message(STATUS "Skipping TZL_BUILD_${part}: ${why}")
      set_property(GLOBAL APPEND PROPERTY TZL_SKIPPED_PARTS TZL_BUILD_${part})
    endif()
  endforeach()
endfunction()

# tzl_part_enabled(<option> <result>): the option is on and was not skipped.
function(tzl_part_enabled option_name result)
  get_property(skipped GLOBAL PROPERTY TZL_SKIPPED_PARTS)
  if(${option_name} AND NOT option_name IN_LIST skipped)
    set(${result} ON PARENT_SCOPE)
  else()
    set(${result} OFF PARENT_SCOPE)
  endif()
endfunction()

function(tzl_report_parts)
  set(built "the library")
  foreach(part TESTS TOOLS BENCH PYTHON VIEWER DDS OSC DOTNET BLENDER OCTAVE)
    tzl_part_enabled(TZL_BUILD_${part} part_enabled)
    if(part_enabled)
      string(TOLOWER ${part} name)
      string(APPEND built ", ${name}")
    endif()
  endforeach()
  message(STATUS "TirzelLib ${PROJECT_VERSION}: building ${built}")
endfunction()

# tzl_path_from(<result> <from> <to> <absolute>): the relative path that
# leads from the install directory <from> to <to> (both relative to the
# prefix, "" for the prefix itself).  When either is absolute no relative
# path exists and the result is <absolute>.
function(tzl_path_from result from to absolute)
  if(IS_ABSOLUTE "${from}" OR IS_ABSOLUTE "${to}")
    set(${result} "${absolute}" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH path "/prefix/${from}" "/prefix/${to}")
  if(path STREQUAL "")
    set(path ".")
  endif()
  set(${result} "${path}" PARENT_SCOPE)
endfunction()

# tzl_install_programs(<target>...): installs programs into bin/ of the
# prefix.  They find the library installed beside them through an RPATH
# relative to their own place, so they run from any prefix without
# ldconfig or LD_LIBRARY_PATH.  Every part that builds a program meant to
# be called as a command (the tools, the viewer, the bridge) uses this.
function(tzl_install_programs)
  tzl_path_from(to_libdir "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}"
                "${CMAKE_INSTALL_FULL_LIBDIR}")
  if(NOT IS_ABSOLUTE "${to_libdir}")
    set(to_libdir "$ORIGIN/${to_libdir}")
  endif()
  if(NOT WIN32 AND NOT APPLE)
    set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "${to_libdir}")
  endif()
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
