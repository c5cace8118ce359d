# Builds the consumer project and runs it: against the build installed into a scratch
# prefix (find_package(vorn)), or with SOURCE_DIR given against the source tree included
# as a folder of the consumer (add_subdirectory). The installed program runs too.
#
# cmake -D BUILD_DIR=... -D WORK_DIR=... -D CONSUMER_DIR=... -D GENERATOR=...
#       -D CXX_COMPILER=... -D BUILD_TYPE=... -D FLAGS=... -D PROFILE=... -P check.cmake
# cmake -D SOURCE_DIR=... -D JOBS=... -D WORK_DIR=... -D CONSUMER_DIR=... ... -P check.cmake
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(configure_options -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_CXX_FLAGS=${FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")

if(SOURCE_DIR)
  run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build
    ${configure_options} -DVORN_SOURCE_DIR=${SOURCE_DIR})
  file(READ ${WORK_DIR}/build/CMakeCache.txt cache)
  if(cache MATCHES "vorn_DIR:PATH=")
    message(FATAL_ERROR "the consumer looked for an installed vorn instead of the source tree")
  endif()
  # The libraries are built here from the source tree, so the consumer's build takes its time.
  run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel ${JOBS})
else()
  set(prefix ${WORK_DIR}/prefix)
  run("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  foreach(installed include/vorn/fields/fields.hpp
      include/vorn/profile/query.hpp
      include/vorn/io/error.hpp include/vorn/packed/packed_profile.hpp include/vorn/trace/trace.hpp
      include/vorn/package/lean_profile.hpp bin/vorn-profile)
    if(NOT EXISTS ${prefix}/${installed})
      message(FATAL_ERROR "the installation lacks ${installed}")
    endif()
  endforeach()

  # Only the installed tree: the source tree's include folder must not be needed.
  run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build
    ${configure_options} -DCMAKE_PREFIX_PATH=${prefix})
  file(READ ${WORK_DIR}/build/CMakeCache.txt cache)
  if(NOT cache MATCHES "vorn_DIR:PATH=${prefix}/")
    message(FATAL_ERROR "find_package(vorn) found another installation, not ${prefix}")
  endif()
  run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
endif()

run("running the consumer" ${WORK_DIR}/build/consumer ${PROFILE})
if(NOT output MATCHES
    "^48 tiles, 4366 samples, [1-9][0-9]* exchanges, [1-9][0-9]* bytes of JSON, 4366 samples packed, [1-9][0-9]* trace events")
  message(FATAL_ERROR "the consumer printed: ${output}")
endif()
if(NOT SOURCE_DIR)
  run("running the installed program" ${prefix}/bin/vorn-profile --version)
  if(NOT output MATCHES "^vorn-profile ")
    message(FATAL_ERROR "the installed program printed: ${output}")
  endif()
endif()
# The consumer's build holds another copy of the libraries; a passing check leaves no trace.
file(REMOVE_RECURSE ${WORK_DIR})
