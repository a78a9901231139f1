# Checks that every code block the README marks as quoted from a file is
# that file, byte for byte, so the README cannot drift from code that
# compiles.  A quoted block looks like
#
#   <!-- quoted from examples/minimal_server.cpp -->
#   ```cpp
#   ...the whole file...
#   ```
#
# (a .c file is fenced as ```c).
#
#   cmake -DROOT=<source dir> -P cmake/CheckReadmeQuotes.cmake
file(READ "${ROOT}/README.md" readme)
string(REGEX MATCHALL "<!-- quoted from [^ ]+ -->" markers "${readme}")
if(NOT markers)
  message(FATAL_ERROR "README.md quotes no file")
endif()
set(failures 0)
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "<!-- quoted from ([^ ]+) -->" "\\1" path "${marker}")
  if(NOT EXISTS "${ROOT}/${path}")
    message(SEND_ERROR "README.md quotes ${path}, which does not exist")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  file(READ "${ROOT}/${path}" content)
  set(fence cpp)
  if(path MATCHES "\\.c$")
    set(fence c)
  endif()
  string(FIND "${readme}" "${marker}\n```${fence}\n${content}```\n" at)
  if(at EQUAL -1)
    message(SEND_ERROR "README.md: the block after \"${marker}\" differs from ${path}; copy the file into it")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "README.md quotes ${path} as it is")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} quoted block(s) differ from their files")
endif()
