# One list of warnings, linked privately into every target of the project.
add_library(vorn_warnings INTERFACE)
add_library(vorn::warnings ALIAS vorn_warnings)
target_compile_options(vorn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow
  $<$<BOOL:${VORN_WARNINGS_AS_ERRORS}>:-Werror>)
# Installed libraries link it as $<BUILD_INTERFACE:vorn::warnings>: it is this build's
# policy, and their exported package must not ask its users for it.
