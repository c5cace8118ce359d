# Runs the include check on a tree planted with refused includes and holds its report to
# the expected one, line for line: a check that passed such a tree, or named the wrong
# file, line or rooms, would let real upward includes through.
#   cmake -D PYTHON=... -D CHECK=... -D TREE=... -P expect_refusal.cmake
execute_process(
  COMMAND ${PYTHON} ${CHECK} --root ${TREE} --rooms ${TREE}/rooms.txt
  OUTPUT_VARIABLE report
  ERROR_VARIABLE errors
  RESULT_VARIABLE exit_code)
file(READ ${TREE}/expected.txt expected)
if(NOT exit_code EQUAL 1)
  message(FATAL_ERROR "the check ended with ${exit_code}, not 1, on the planted tree:\n${report}${errors}")
endif()
if(NOT report STREQUAL expected)
  message(FATAL_ERROR "the check's report on the planted tree:\n${report}\nexpected:\n${expected}")
endif()
