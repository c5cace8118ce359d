# Makes the example at the top of a public header into a function, so that building it
# shows the example still compiles against the header it teaches.
#
# cmake -D HEADER=include/vorn/... -D PARAMETERS="what the example uses" -D NAME=...
#       -D OUTPUT=.../example.cpp -P header_example.cmake
#
# The example is every line of the opening comment indented by three spaces after "//";
# PARAMETERS declares what it takes as given (a profile, say), as the function's parameters.
file(READ ${HEADER} text)
string(FIND "${text}" "#pragma once" opening_end)
if(opening_end LESS 0)
  message(FATAL_ERROR "${HEADER} has no #pragma once")
endif()
string(SUBSTRING "${text}" 0 ${opening_end} opening)
# A semicolon would split the lists below; it is put back when the file is written.
string(REPLACE ";" "@SEMICOLON@" opening "${opening}")
string(REPLACE "\n" ";" lines "${opening}")
set(body "")
foreach(line IN LISTS lines)
  if(line MATCHES "^//   (.*)$")
    string(APPEND body "  ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(body STREQUAL "")
  message(FATAL_ERROR "${HEADER} has no example at its top")
endif()
string(REPLACE "@SEMICOLON@" ";" body "${body}")
string(REPLACE "@SEMICOLON@" ";" PARAMETERS "${PARAMETERS}")
string(REGEX REPLACE "^.*include/" "" included "${HEADER}")
set(also "")
if(ALSO_INCLUDED)
  set(also "#include \"${ALSO_INCLUDED}\"\n")
endif()
file(WRITE ${OUTPUT}.new "// Made from the example at the top of ${included}.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include \"${included}\"
${also}
int ${NAME}(${PARAMETERS}) {
${body}  return 0;
}
")
# Only a changed example is compiled again.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
