# libFuzzer targets, built only in a clang build of their own (MORV_FUZZ=ON), each with
# AddressSanitizer and UBSan; the top-level file turns on coverage instrumentation for every
# component of that build. Each target's seed corpus lies beside its source in fuzz_corpus/.
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 -DMORV_FUZZ=ON
#   make fuzz FUZZ_SECONDS=60

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "MORV_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-19")
endif()

# morv_fuzz(<name> SOURCES ... [DEPS ...])
function(morv_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  morv_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${name})
endfunction()

add_custom_target(fuzz)

morv_fuzz(decoder_fuzz SOURCES ${PROJECT_SOURCE_DIR}/src/decoder/decoder_fuzz.cpp DEPS decoder)
morv_fuzz(commands_fuzz SOURCES ${PROJECT_SOURCE_DIR}/src/cmd/morv-tervala-ondrith/commands_fuzz.cpp DEPS cmd)
morv_fuzz(ini_fuzz SOURCES ${PROJECT_SOURCE_DIR}/sim/ini_fuzz.cpp DEPS scTDC_core)
morv_fuzz(json_body_fuzz SOURCES ${PROJECT_SOURCE_DIR}/src/httpserver/json_body_fuzz.cpp DEPS httpserver)
morv_fuzz(http_fuzz SOURCES ${PROJECT_SOURCE_DIR}/src/httpserver/http_fuzz.cpp DEPS httpcore httpserver)
morv_fuzz(receive_fuzz SOURCES ${PROJECT_SOURCE_DIR}/tools/morv-receive/receive_fuzz.cpp DEPS receive)
