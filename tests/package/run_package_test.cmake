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

# An application gets the public headers only, and they include no header of
# the operating system themselves: the engine keeps those in its sources. (The
# C++ library's own <mutex> or <memory> may still reach pthread.h; that is not
# the engine's to hide.)
set(public_headers array.h class.h cursor.h database.h error.h query.h short_names.h types.h varnel.h)
file(GLOB_RECURSE installed_headers RELATIVE ${prefix}/include/varnel ${prefix}/include/varnel/*)
list(SORT installed_headers)
list(SORT public_headers)
if(NOT installed_headers STREQUAL public_headers)
  message(FATAL_ERROR "installed headers are '${installed_headers}', not the public '${public_headers}'")
endif()

# Preprocessed with the include directives kept (-dI), every directive shows
# under the line marker of the file it is written in, guarded or not.
file(WRITE ${WORK_DIR}/umbrella.cpp "#include <varnel/varnel.h>\nint main() { return 0; }\n")
execute_process(COMMAND ${CXX_COMPILER} -std=c++20 -E -dI -I${prefix}/include ${WORK_DIR}/umbrella.cpp
                RESULT_VARIABLE rc OUTPUT_FILE ${WORK_DIR}/umbrella.ii ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "<varnel/varnel.h> alone does not preprocess:\n${err}")
endif()
file(STRINGS ${WORK_DIR}/umbrella.ii directives REGEX "^(# [0-9]+ \"|#include [<\"])")
set(platform_header "^(pthread|semaphore|unistd|fcntl|signal|dlfcn|sched|sys/[^/]+|linux/[^/]+)\\.h$")
set(file "")
set(reached "")
set(leaks "")
foreach(line IN LISTS directives)
  if(line MATCHES "^# [0-9]+ \"([^\"]+)\"")
    set(file "${CMAKE_MATCH_1}")
    if(file MATCHES "/include/varnel/")
      list(APPEND reached "${file}")
    endif()
  elseif(line MATCHES "^#include [<\"]([^>\"]+)[>\"]")
    set(included "${CMAKE_MATCH_1}")
    if(included MATCHES "${platform_header}" AND file MATCHES "/include/varnel/")
      string(APPEND leaks "${file} includes ${included}\n")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES reached)
list(LENGTH reached reached_count)
list(LENGTH public_headers public_count)
if(NOT reached_count EQUAL public_count)
  message(FATAL_ERROR "<varnel/varnel.h> reaches ${reached_count} of the ${public_count} public headers: ${reached}")
endif()
if(leaks)
  message(FATAL_ERROR "public headers include platform headers:\n${leaks}")
endif()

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
