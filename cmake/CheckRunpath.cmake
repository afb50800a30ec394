# Fails when a program or shared library of the build tree has a RUNPATH (or RPATH) with an
# empty or a relative element. The loader takes an empty element for the current directory
# and a relative one relative to it, so a program started in a directory where someone left
# a libstdc++.so.6 would load that. Allowed: absolute directories and $ORIGIN-based ones.
#
#   cmake -DREADELF=<readelf> -DROOT=<build dir> -P CheckRunpath.cmake
if(NOT READELF OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DREADELF=<readelf> -DROOT=<build dir> -P CheckRunpath.cmake")
endif()

file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${ROOT}/bin/*" "${ROOT}/lib/*.so" "${ROOT}/lib/*.so.*")
set(checked 0)
set(faults "")
foreach(file IN LISTS candidates)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND "${READELF}" -d -W "${file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status
                  ERROR_VARIABLE ignored)
  if(NOT status EQUAL 0)
    string(APPEND faults "\n  ${file}: readelf failed (${status})")
    continue()
  endif()
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^.*\\[([^]]*)\\]$" "\\1" path "${entry}")
    # Empty elements first: empty, or a ':' at either end, or two in a row.
    if(path STREQUAL "" OR path MATCHES "^:" OR path MATCHES ":$" OR path MATCHES "::")
      string(APPEND faults "\n  ${file}: empty element in \"${path}\"")
      continue()
    endif()
    string(REPLACE ":" ";" elements "${path}")
    foreach(element IN LISTS elements)
      if(NOT element MATCHES "^/" AND NOT element MATCHES "^\\$ORIGIN(/|$)" AND NOT element MATCHES "^\\$\\{ORIGIN\\}(/|$)")
        string(APPEND faults "\n  ${file}: relative element \"${element}\" in \"${path}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no programs or shared libraries under ${ROOT}/bin and ${ROOT}/lib: build first")
endif()
if(faults)
  message(FATAL_ERROR "RUNPATH elements the loader would take relative to the current directory:${faults}")
endif()
message(STATUS "${checked} programs and shared libraries: every RUNPATH element is absolute or $ORIGIN-based")
