# Fails when the library could end its host process: abort, exit, _exit,
# quick_exit or std::terminate anywhere in the engine's sources and public
# headers, except the debugging switch of the assertion module.
# Usage: cmake -DSOURCE_DIR=<repository> -P no_process_exit.cmake
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/include/varnel/*.h)
set(ending "(^|[^A-Za-z0-9_])(abort|exit|_exit|quick_exit)[ \t]*\\(|std::terminate")
set(found "")
foreach(source ${sources})
  file(READ ${source} text)
  if(source MATCHES "/src/platform/assert\\.cpp$")
    # The only exemption: the block compiled with VARNEL_DEBUG_ABORT.
    string(REGEX REPLACE "#ifdef VARNEL_DEBUG_ABORT[^#]*#else" "" text "${text}")
  endif()
  string(REGEX MATCHALL "[^\n]*(${ending})[^\n]*" lines "${text}")
  foreach(line ${lines})
    string(APPEND found "${source}: ${line}\n")
  endforeach()
endforeach()
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()
if(NOT found STREQUAL "")
  message(FATAL_ERROR "the library must not end its host process:\n${found}")
endif()
