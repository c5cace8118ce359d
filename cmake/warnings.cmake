# One list of warnings, linked privately into every target of the project.
add_library(vorn_warnings INTERFACE)
add_library(vorn::warnings ALIAS vorn_warnings)
target_compile_options(vorn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow
  $<$<BOOL:${VORN_WARNINGS_AS_ERRORS}>:-Werror>)
