# SPDX-License-Identifier: Apache-2.0
# Backend selection: compiler, flags and per-target settings shared by the library,
# the executables, the tests and the benchmarks.
include(GNUInstallDirs)

option(QUVCUDA_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (host compiler and nvcc)" OFF)

# quvcuda_default_cuda_architectures(<out>): the device code that lets the library run on
# every GPU the toolkit knows, from compute capability 5.2 (where the toolkit still has it;
# else from its lowest) up, without a JIT step at load time: real code (SASS) for the lowest
# architecture of each major version (SASS runs on every later minor version of its major:
# 8.0 code on 8.6 and 8.9, 12.0 code on 12.1) and PTX for the newest major version, which a
# driver compiles for GPUs newer than the toolkit. For CUDA 13:
# 75-real;80-real;90-real;100-real;110-real;120.
function(quvcuda_default_cuda_architectures out)
  execute_process(COMMAND "${CMAKE_CUDA_COMPILER}" --list-gpu-code
    OUTPUT_VARIABLE codes RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCHALL "sm_[0-9]+" codes "${codes}")
  list(TRANSFORM codes REPLACE "sm_" "")
  list(REMOVE_DUPLICATES codes)
  list(SORT codes COMPARE NATURAL)
  if(NOT rc EQUAL 0 OR NOT codes)
    # A toolkit that cannot list its codes: the lowest architecture of its generation.
    if(CMAKE_CUDA_COMPILER_VERSION VERSION_LESS 13)
      set(${out} 52 PARENT_SCOPE)
    else()
      set(${out} 75 PARENT_SCOPE)
    endif()
    return()
  endif()
  list(GET codes 0 floor)
  if("52" IN_LIST codes)
    set(floor 52)
  endif()
  set(archs)
  set(last_major -1)
  foreach(code IN LISTS codes)
    math(EXPR major "${code} / 10")
    if(code LESS floor OR major EQUAL last_major)
      continue()
    endif()
    list(APPEND archs ${code})
    set(last_major ${major})
  endforeach()
  list(POP_BACK archs newest)
  list(TRANSFORM archs APPEND "-real")
  list(APPEND archs ${newest})
  set(${out} "${archs}" PARENT_SCOPE)
endfunction()
if(QUVCUDA_BACKEND STREQUAL "cuda")
  set(QUVCUDA_BACKEND_CUDA 1)
  if(NOT DEFINED CMAKE_CUDA_HOST_COMPILER)
    set(CMAKE_CUDA_HOST_COMPILER "${CMAKE_CXX_COMPILER}")
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  quvcuda_default_cuda_architectures(_quvcuda_default_arch)
  set(QUVCUDA_CUDA_ARCHITECTURES "${_quvcuda_default_arch}" CACHE STRING
    "CUDA architectures for device code (CMake CUDA_ARCHITECTURES syntax, e.g. 75 or 80-real;90)")
  message(STATUS "quvcuda device architectures: ${QUVCUDA_CUDA_ARCHITECTURES}")
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
else()
  set(QUVCUDA_BACKEND_CUDA 0)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
endif()

# Host code keeps every rounding the source spells out: no fused multiply-add.
set(QUVCUDA_HOST_FLAGS -ffp-contract=off)
set(QUVCUDA_SANITIZE_LINK_FLAGS)
if(QUVCUDA_RACECHECK)
  if(NOT QUVCUDA_BACKEND STREQUAL "host")
    message(FATAL_ERROR "QUVCUDA_RACECHECK is a mode of the host backend")
  endif()
  set(QUVCUDA_SANITIZE_THREAD ON)
endif()
if(QUVCUDA_SANITIZE AND QUVCUDA_SANITIZE_THREAD)
  message(FATAL_ERROR "QUVCUDA_SANITIZE and QUVCUDA_SANITIZE_THREAD cannot be combined")
endif()
if(QUVCUDA_SANITIZE)
  list(APPEND QUVCUDA_HOST_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(QUVCUDA_SANITIZE_LINK_FLAGS -fsanitize=address,undefined)
  # clang cannot vectorise the simd loops once they carry the checks, and says so.
  list(APPEND QUVCUDA_HOST_FLAGS $<$<CXX_COMPILER_ID:Clang>:-Wno-pass-failed>)
endif()
if(QUVCUDA_SANITIZE_THREAD)
  list(APPEND QUVCUDA_HOST_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  set(QUVCUDA_SANITIZE_LINK_FLAGS -fsanitize=thread)
endif()

# quvcuda_setup_target(<target> <sources...>): compile the .cu sources with nvcc on the
# cuda backend (relocatable device code) and as C++ on the host backend: translated by quvcc
# (cmake/QuvcudaCudaSources.cmake) unless QUVCUDA_TRANSLATE_CU is OFF where it is called.
function(quvcuda_setup_target target)
  set(cu_sources ${ARGN})
  list(FILTER cu_sources INCLUDE REGEX "\\.cu$")
  if(QUVCUDA_BACKEND STREQUAL "cuda")
    set_target_properties(${target} PROPERTIES
      CUDA_SEPARABLE_COMPILATION ON
      CUDA_ARCHITECTURES "${QUVCUDA_CUDA_ARCHITECTURES}")
    foreach(flag IN LISTS QUVCUDA_HOST_FLAGS)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${flag}> $<$<COMPILE_LANGUAGE:CXX>:${flag}>)
    endforeach()
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:--Werror=cross-execution-space-call --expt-relaxed-constexpr -Xcompiler=-Wall,-Wextra>
      $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>)
    if(QUVCUDA_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CUDA>:--Werror=all-warnings -Xcompiler=-Werror> $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
    endif()
  else()
    if(cu_sources AND (NOT DEFINED QUVCUDA_TRANSLATE_CU OR QUVCUDA_TRANSLATE_CU))
      quvcuda_translate_cuda_sources(${target} ${cu_sources})
    elseif(cu_sources)
      set_source_files_properties(${cu_sources} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
    endif()
    target_compile_options(${target} PRIVATE ${QUVCUDA_HOST_FLAGS}
      $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra>)
    if(QUVCUDA_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  if(QUVCUDA_SANITIZE_LINK_FLAGS)
    target_link_options(${target} PRIVATE ${QUVCUDA_SANITIZE_LINK_FLAGS})
  endif()
endfunction()

include(QuvcudaCudaSources)
