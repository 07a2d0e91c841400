# varnel_fuzz_target(NAME SOURCE...): one libFuzzer target against the
# engine. Built only with clang; with -DVARNEL_SANITIZE=ON the engine itself
# is instrumented too, so that coverage feedback comes from it and not only
# from the harness (the sanitizer runtime also serves the coverage hooks).
# How to build and run each target is noted in its directory.
function(varnel_fuzz_target name)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "VARNEL_FUZZ needs clang; ${name} is not built")
    return()
  endif()
  if(VARNEL_SANITIZE)
    # Idempotent when another fuzz target added it already.
    target_compile_options(varnel PRIVATE -fsanitize=fuzzer-no-link)
  else()
    message(WARNING "${name} without -DVARNEL_SANITIZE=ON: the engine is not instrumented")
  endif()
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE varnel_internal)
endfunction()
