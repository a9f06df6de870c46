# CPython 3.13 for the module, found as the scripts find it
# (scripts/setup.sh): Python_EXECUTABLE when given, else a python3.13 that
# runs, else pyenv's. A bare python3.13 may be a pyenv shim that refuses
# to run; FindPython passes over those.
find_package(Python 3.13 EXACT QUIET COMPONENTS Interpreter Development.Module)
if(NOT Python_FOUND AND NOT Python_EXECUTABLE)
  file(GLOB pyenv_pythons "$ENV{PYENV_ROOT}/versions/3.13.*/bin/python3.13"
                          "$ENV{HOME}/.pyenv/versions/3.13.*/bin/python3.13")
  if(pyenv_pythons)
    list(GET pyenv_pythons 0 Python_EXECUTABLE)
    find_package(Python 3.13 EXACT QUIET COMPONENTS Interpreter Development.Module)
  endif()
endif()
if(NOT Python_FOUND)
  message(FATAL_ERROR "The Python module needs CPython 3.13 with its headers, and none was found. "
                      "Name it with -DPython_EXECUTABLE=/path/to/python3.13, "
                      "or build the C++ libraries alone with -DTAMVIX_PYTHON=OFF.")
endif()
message(STATUS "Python module for ${Python_EXECUTABLE} (${Python_VERSION})")
