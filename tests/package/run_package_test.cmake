# Installs the built engine into a scratch prefix, builds the README's example
# against it as a separate project through find_package(varnel), runs it and
# checks what it prints. Run with cmake -P; see tests/CMakeLists.txt for the
# variables it is given.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR CXX_COMPILER BUILD_TYPE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)
set(prefix ${WORK_DIR}/prefix)

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Fault injection is for the engine's own tests; an installed consumer must
# not be compiled with it.
file(GLOB_RECURSE exported ${prefix}/*/varnelTargets*.cmake)
if(NOT exported)
  message(FATAL_ERROR "no exported targets under ${prefix}")
endif()
foreach(f ${exported})
  file(READ ${f} text)
  if(text MATCHES "VARNEL_FAULT_HOOKS")
    message(FATAL_ERROR "${f} passes VARNEL_FAULT_HOOKS on to consumers")
  endif()
endforeach()

# The example is taken from the README itself, so the guide cannot drift
# away from an API that compiles.
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "### Describing classes, inserting, selecting" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no section 'Describing classes, inserting, selecting'")
endif()
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "```cpp\n" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "the README's example section has no C++ block")
endif()
math(EXPR begin "${begin} + 7")
string(SUBSTRING "${readme}" ${begin} -1 readme)
string(FIND "${readme}" "```" end)
string(SUBSTRING "${readme}" 0 ${end} example)
file(WRITE ${WORK_DIR}/shop.cpp "#include <cstdio>\n${example}")

set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DEXAMPLE_SOURCE=${WORK_DIR}/shop.cpp)
if(SANITIZER_FLAGS)
  list(APPEND configure "-DCMAKE_CXX_FLAGS=${SANITIZER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}")
endif()
run("configuring the consumer" ${configure})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)

execute_process(COMMAND ${WORK_DIR}/build/shop WORKING_DIRECTORY ${WORK_DIR}/run
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example ended with ${rc}:\n${out}\n${err}")
endif()
# One contract of price 250 is inserted; the select of prices >= 100 finds it.
if(NOT out STREQUAL "1 250\n")
  message(FATAL_ERROR "the example printed '${out}' instead of '1 250'\n${err}")
endif()
if(NOT EXISTS ${WORK_DIR}/run/shop.mem)
  message(FATAL_ERROR "the example left no database file shop.mem")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "installed package builds and runs the README example")
