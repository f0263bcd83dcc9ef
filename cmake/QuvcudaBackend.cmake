# Backend selection: compiler, flags and per-target settings shared by the library,
# the executables, the tests and the benchmarks.
include(GNUInstallDirs)
if(QUVCUDA_BACKEND STREQUAL "cuda")
  set(QUVCUDA_BACKEND_CUDA 1)
  if(NOT DEFINED CMAKE_CUDA_HOST_COMPILER)
    set(CMAKE_CUDA_HOST_COMPILER "${CMAKE_CXX_COMPILER}")
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  # Compute capability 5.2 is the target; toolkits from 13 on no longer support it and
  # start at 7.5.
  if(CMAKE_CUDA_COMPILER_VERSION VERSION_LESS 13)
    set(_quvcuda_default_arch 52)
  else()
    set(_quvcuda_default_arch 75)
  endif()
  set(QUVCUDA_CUDA_ARCHITECTURES "${_quvcuda_default_arch}" CACHE STRING "CUDA architectures for device code")
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
else()
  set(QUVCUDA_BACKEND_CUDA 0)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
endif()

# Host code keeps every rounding the source spells out: no fused multiply-add.
set(QUVCUDA_HOST_FLAGS -ffp-contract=off)
set(QUVCUDA_SANITIZE_LINK_FLAGS)
if(QUVCUDA_SANITIZE AND QUVCUDA_SANITIZE_THREAD)
  message(FATAL_ERROR "QUVCUDA_SANITIZE and QUVCUDA_SANITIZE_THREAD cannot be combined")
endif()
if(QUVCUDA_SANITIZE)
  list(APPEND QUVCUDA_HOST_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(QUVCUDA_SANITIZE_LINK_FLAGS -fsanitize=address,undefined)
endif()
if(QUVCUDA_SANITIZE_THREAD)
  list(APPEND QUVCUDA_HOST_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  set(QUVCUDA_SANITIZE_LINK_FLAGS -fsanitize=thread)
endif()

# quvcuda_setup_target(<target> <sources...>): compile the .cu sources with nvcc on the
# cuda backend (relocatable device code) and as C++ on the host backend.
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
      $<$<COMPILE_LANGUAGE:CUDA>:--Werror=cross-execution-space-call --expt-relaxed-constexpr>)
  else()
    if(cu_sources)
      set_source_files_properties(${cu_sources} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
    endif()
    target_compile_options(${target} PRIVATE ${QUVCUDA_HOST_FLAGS}
      $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra>)
  endif()
  if(QUVCUDA_SANITIZE_LINK_FLAGS)
    target_link_options(${target} PRIVATE ${QUVCUDA_SANITIZE_LINK_FLAGS})
  endif()
endfunction()
