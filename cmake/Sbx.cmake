# Project-wide flags and helpers.

set(SBX_WINDOWS ${WIN32})

# Header-only libraries from Debian's /usr/include, exposed through a folder of their own
# so that the cross compiler never sees the rest of the host's system headers.
set(SBX_HEADER_SHIM ${CMAKE_BINARY_DIR}/header-shim)
file(MAKE_DIRECTORY ${SBX_HEADER_SHIM})
foreach(dir boost CLI)
  if(NOT EXISTS ${SBX_HEADER_SHIM}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${SBX_HEADER_SHIM}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(sbx_headers INTERFACE)
target_include_directories(sbx_headers SYSTEM INTERFACE ${SBX_HEADER_SHIM})
target_compile_definitions(sbx_headers INTERFACE BOOST_ALL_NO_LIB BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)

add_library(sbx_options INTERFACE)
# Compiler flags only: the resource compiler (windres) takes the same target's options and
# knows none of them.
target_compile_options(sbx_options INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                              -Wimplicit-fallthrough>)
if(SBX_WINDOWS)
  target_compile_definitions(sbx_options INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
                             WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_options(sbx_options INTERFACE -static)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(sbx_options INTERFACE Threads::Threads)
endif()
if(NOT SBX_WINDOWS AND NOT SBX_SANITIZE AND NOT SBX_SANITIZE_THREAD AND NOT SBX_FUZZ)
  # Each function and object in a section of its own, so that the linker can leave out what
  # the program never reaches (see sbx_lean_program).
  target_compile_options(sbx_options INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-ffunction-sections -fdata-sections>)
endif()
if(SBX_SANITIZE)
  target_compile_options(sbx_options INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined -fno-omit-frame-pointer
                                -fno-sanitize-recover=undefined>)
  target_link_options(sbx_options INTERFACE -fsanitize=address,undefined)
endif()
if(SBX_FUZZ)
  # The layers carry libFuzzer's coverage counters without its main; only the harnesses
  # link the fuzzer itself (sandbox/CMakeLists.txt).
  target_compile_options(sbx_options INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined
                                -fno-sanitize-recover=undefined>
    # clang 14 cannot emit the function-type check's prologue for the split parts of a
    # coroutine ("cannot represent a difference across sections"): a target that holds
    # coroutines sets SBX_COROUTINES and goes without that one check.
    $<$<BOOL:$<TARGET_PROPERTY:SBX_COROUTINES>>:-fno-sanitize=function>)
  target_link_options(sbx_options INTERFACE -fsanitize=address,undefined)
endif()
if(SBX_SANITIZE_THREAD)
  target_compile_options(sbx_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(sbx_options INTERFACE -fsanitize=thread)
endif()

if(SBX_WINDOWS)
  enable_language(RC)
endif()

# sbx_add_version_info(TARGET DESCRIPTION text)
# Gives a Windows binary its file metadata (a VERSIONINFO resource) with the project's
# version. The resource script is generated per target and stays a file of its own, so
# that other resources (a manifest) can sit beside it. Other targets get nothing.
function(sbx_add_version_info target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  if(NOT SBX_WINDOWS)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(SBX_RC_FILETYPE VFT_APP)
  else()
    set(SBX_RC_FILETYPE VFT_DLL)
  endif()
  get_target_property(out_name ${target} OUTPUT_NAME)
  if(NOT out_name)
    set(out_name ${target})
  endif()
  get_target_property(suffix ${target} SUFFIX)
  if(NOT suffix)
    if(type STREQUAL "EXECUTABLE")
      set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
    else()
      set(suffix ${CMAKE_SHARED_MODULE_SUFFIX})
    endif()
  endif()
  set(SBX_RC_DESCRIPTION ${ARG_DESCRIPTION})
  set(SBX_RC_INTERNAL_NAME ${out_name})
  set(SBX_RC_FILENAME ${out_name}${suffix})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/versioninfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# The Python interpreter that drives black-box tests: Debian's, for which scripts/setup.sh
# installs the Python packages the tests use (python3-h2); another python3 earlier on PATH
# (pyenv's, say) does not see them. Not cached, so that a build folder configured before
# keeps no other interpreter.
unset(SBX_PYTHON CACHE)
find_program(SBX_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CACHE)
if(NOT SBX_PYTHON)
  find_program(SBX_PYTHON python3 NO_CACHE REQUIRED)
endif()

# sbx_add_gtest(NAME SOURCES files... LIBS targets...)
# One GoogleTest program, registered as one CTest test (run under Wine for the cross build).
function(sbx_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} sbx_options GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# sbx_add_pytest(NAME SCRIPT file [ENV k=v...])
# A black-box test written in Python's unittest that drives the built programs.
# It finds them through SBX_BIN (the bin folder) and SBX_TARGET (native or windows).
function(sbx_add_pytest name)
  cmake_parse_arguments(ARG "" "SCRIPT" "ENV" ${ARGN})
  if(SBX_WINDOWS)
    set(target windows)
  else()
    set(target native)
  endif()
  if(SBX_SANITIZE OR SBX_SANITIZE_THREAD)
    set(sanitized 1)
  else()
    set(sanitized 0)
  endif()
  add_test(NAME ${name} COMMAND ${SBX_PYTHON} -m unittest -v ${ARG_SCRIPT}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 ENVIRONMENT
    "SBX_BIN=${CMAKE_BINARY_DIR}/bin;SBX_TARGET=${target};SBX_WINE=${CMAKE_SOURCE_DIR}/cmake/wine-run;SBX_BUILD=${CMAKE_BINARY_DIR};SBX_SANITIZED=${sanitized};PYTHONDONTWRITEBYTECODE=1;${ARG_ENV}")
endfunction()

# sbx_lean_program(TARGET)
# For a program that is started again and again for short runs, natively, where what it does
# before main counts as much as its work: the linker drops unreached sections, and the C++
# runtime is linked in, so that the loader maps and binds the C library alone instead of
# libstdc++ and libgcc_s as well, and the executable carries a tenth of the relocations. The Windows build is static
# already. Sanitizer builds keep their usual linking: their runtimes expect it.
function(sbx_lean_program target)
  if(SBX_WINDOWS OR SBX_SANITIZE OR SBX_SANITIZE_THREAD OR SBX_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections -static-libstdc++ -static-libgcc)
endfunction()
