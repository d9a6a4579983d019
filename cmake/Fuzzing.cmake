# tmdns_add_fuzzer(NAME SOURCES ... LIBS ... SEEDS dir)
#
# Every harness defines LLVMFuzzerTestOneInput. In every build it also gets a plain replay
# runner (NAME_replay) that feeds each file of the seed folder to the harness once; ctest runs
# it with the label `unit`, so the corpus is checked without the fuzzer (under ASan and UBSan in
# a sanitizer build). With TMDNS_FUZZ on (clang), NAME itself is a libFuzzer binary, listed in
# fuzzers.list of the build folder for scripts/run-fuzzers.sh.
if(TMDNS_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.list "")
endif()

function(tmdns_add_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_SEEDS})
  set_tests_properties(${name}_replay PROPERTIES LABELS unit)
  if(TMDNS_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_dependencies(fuzz_targets ${name})
    file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.list "${name} ${F_SEEDS}\n")
  endif()
endfunction()
