# Checks that every code block the README or a guide in docs/ marks as
# quoted from a file is that file, byte for byte, so the documentation
# cannot drift from code that compiles.  A quoted block looks like
#
#   <!-- quoted from examples/minimal_server.cpp -->
#   ```cpp
#   ...the whole file...
#   ```
#
# (a .c file is fenced as ```c, a .cs file as ```csharp).
#
#   cmake -DROOT=<source dir> -P cmake/CheckReadmeQuotes.cmake
file(GLOB guides RELATIVE "${ROOT}" "${ROOT}/docs/*.md")
set(failures 0)
set(quotes 0)
foreach(page README.md ${guides})
file(READ "${ROOT}/${page}" readme)
string(REGEX MATCHALL "<!-- quoted from [^ ]+ -->" markers "${readme}")
foreach(marker IN LISTS markers)
  math(EXPR quotes "${quotes} + 1")
  string(REGEX REPLACE "<!-- quoted from ([^ ]+) -->" "\\1" path "${marker}")
  if(NOT EXISTS "${ROOT}/${path}")
    message(SEND_ERROR "${page} quotes ${path}, which does not exist")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  file(READ "${ROOT}/${path}" content)
  set(fence cpp)
  if(path MATCHES "\\.c$")
    set(fence c)
  elseif(path MATCHES "\\.cs$")
    set(fence csharp)
  endif()
  string(FIND "${readme}" "${marker}\n```${fence}\n${content}```\n" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${page}: the block after \"${marker}\" differs from ${path}; copy the file into it")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${page} quotes ${path} as it is")
  endif()
endforeach()
endforeach()
if(quotes EQUAL 0)
  message(FATAL_ERROR "the documentation quotes no file")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} quoted block(s) differ from their files")
endif()
