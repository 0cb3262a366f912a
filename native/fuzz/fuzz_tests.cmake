# The fuzz harnesses in the test command: a second build of the libraries with clang (libFuzzer comes with
# clang only), made as part of the main build, and one CTest test per harness that runs it for a few seconds
# over its corpus and what earlier runs found. The corpus folder holds the seeds and, named "regression-*",
# every input that once made a harness fail. scripts/fuzz.sh runs one harness for longer.
include(ExternalProject)

set(VELMORA_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz harness runs in the test command")
set(velmora_fuzzers patch_manifest update_manifest minisign_signature path_mapper url_reader command_arguments)

find_program(VELMORA_FUZZ_CXX NAMES clang++-16 REQUIRED)
find_program(VELMORA_FUZZ_CC NAMES clang-16 REQUIRED)
set(velmora_fuzz_build ${PROJECT_BINARY_DIR}/fuzz-build)
ExternalProject_Add(velmora_fuzz_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${velmora_fuzz_build}
    CMAKE_ARGS
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DCMAKE_C_COMPILER=${VELMORA_FUZZ_CC}
        -DCMAKE_CXX_COMPILER=${VELMORA_FUZZ_CXX}
        -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
        -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
        -DVELMORA_FUZZ=ON
        -DVELMORA_BUILD_SHELL=OFF
        -DBUILD_TESTING=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${velmora_fuzz_build} --target velmora_fuzzers
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)

set(velmora_fuzz_artifacts ${PROJECT_SOURCE_DIR}/../test-artifacts/fuzz)
foreach(name IN LISTS velmora_fuzzers)
    set(found ${PROJECT_BINARY_DIR}/fuzz-found/${name})
    file(MAKE_DIRECTORY ${found} ${velmora_fuzz_artifacts})
    # The first folder takes what the run finds; the corpus in the repository is only read.
    add_test(NAME fuzz.${name}
        COMMAND ${velmora_fuzz_build}/fuzz/${name}_fuzz
            -max_total_time=${VELMORA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
            -artifact_prefix=${velmora_fuzz_artifacts}/${name}-
            ${found} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
