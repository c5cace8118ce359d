# Whether the Python package can be built here, which sets the default of VORN_BUILD_PYTHON.
#
# The package is built against Debian's own interpreter, the one that Debian's numpy, pandas,
# dask and pytest packages install into; another python3 may come first on PATH, so the
# interpreter is named rather than searched for. -DPython3_EXECUTABLE=... picks another.
#
# A sanitized or fuzz-instrumented extension cannot load into an ordinary interpreter, so
# those builds leave the package out, as does a build inside another project.
set(vorn_python_available OFF)
if(PROJECT_IS_TOP_LEVEL AND NOT VORN_SANITIZE AND NOT VORN_BUILD_FUZZERS)
  if(NOT DEFINED Python3_EXECUTABLE)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python3 3.11 QUIET COMPONENTS Interpreter Development.Module)
  if(Python3_FOUND)
    find_package(pybind11 2.10 CONFIG QUIET)
  endif()
  if(Python3_FOUND AND pybind11_FOUND)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} -c "import numpy, pandas"
      RESULT_VARIABLE vorn_python_modules_missing
      OUTPUT_QUIET ERROR_QUIET)
    if(vorn_python_modules_missing EQUAL 0)
      set(vorn_python_available ON)
    endif()
  endif()
endif()
