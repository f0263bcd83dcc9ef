# SPDX-License-Identifier: Apache-2.0
# CUDA sources written for a GPU compiler, built unchanged on the host backend: quvcc rewrites
# each .cu file's kernel launches and `extern __shared__` arrays into C++ (in the build
# tree), and the C++ compiler builds the result with the target's include directories,
# definitions and options. Part of the installed package.

# quvcuda_translate_cuda_sources(<target> [<source>...]): routes the given .cu sources of
# <target> (without any: all of its .cu sources) through `quvcc --translate`. Call it in the
# directory that defines the target. Without quvcc (libclang was not found when quvcuda was
# built) the sources build as plain C++, which suits files that use quvcuda::launch and
# QUVCU_DYNAMIC_SHARED instead of the launch syntax.
function(quvcuda_translate_cuda_sources target)
  set(sources ${ARGN})
  if(NOT sources)
    get_target_property(sources ${target} SOURCES)
  endif()
  list(FILTER sources INCLUDE REGEX "\\.cu$")
  if(NOT sources)
    return()
  endif()
  if(NOT TARGET quvcuda::quvcc)
    get_property(told GLOBAL PROPERTY _quvcuda_no_quvcc_told)
    if(NOT told)
      message(STATUS "quvcuda has no quvcc (libclang was not found when it was built): .cu sources build as "
        "plain C++, without the <<<...>>> launch syntax or extern __shared__")
      set_property(GLOBAL PROPERTY _quvcuda_no_quvcc_told ON)
    endif()
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
    return()
  endif()
  get_target_property(target_dir ${target} SOURCE_DIR)
  if(NOT target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "quvcuda_translate_cuda_sources(${target}): call it in the directory that defines ${target} (${target_dir})")
  endif()
  get_target_property(quvcc quvcuda::quvcc ALIASED_TARGET)
  if(NOT quvcc)
    set(quvcc quvcuda::quvcc)
  endif()

  # The parse sees what the compiler sees: the target's include directories and definitions
  # (its own and those of the libraries it links) and its language standard.
  set(incs "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  set(defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  set(std "$<TARGET_PROPERTY:${target},CXX_STANDARD>")
  set(parse_flags "$<$<BOOL:${incs}>:-I$<JOIN:${incs},$<SEMICOLON>-I>>" "$<$<BOOL:${defs}>:-D$<JOIN:${defs},$<SEMICOLON>-D>>"
    "$<$<BOOL:${std}>:-std=c++${std}>")

  set(absolute)
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND absolute "${abs}")
  endforeach()
  get_target_property(all ${target} SOURCES)
  set(rewritten)
  foreach(src IN LISTS all)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT abs IN_LIST absolute)
      list(APPEND rewritten "${src}")
      continue()
    endif()
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${abs}")
    string(REPLACE "../" "__/" rel "${rel}")
    set(out "${CMAKE_CURRENT_BINARY_DIR}/quvcc/${target}/${rel}.cpp")
    get_filename_component(src_dir "${abs}" DIRECTORY)
    add_custom_command(OUTPUT "${out}"
      COMMAND $<TARGET_FILE:${quvcc}> --translate "${abs}" -o "${out}" --depfile "${out}.d" ${parse_flags}
      DEPENDS "${abs}" ${quvcc}
      DEPFILE "${out}.d"
      COMMENT "quvcc: translating ${rel}"
      COMMAND_EXPAND_LISTS VERBATIM)
    # The file's own directory first for its #include "...", as for the .cu file itself.
    set_source_files_properties("${out}" PROPERTIES COMPILE_OPTIONS "-iquote;${src_dir}")
    list(APPEND rewritten "${out}")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${rewritten})
endfunction()

if(NOT COMMAND quvcuda_setup_target)
  # quvcuda_setup_target(<target> [<source>...]) for a project that uses the installed
  # package: on the host backend its .cu sources (the given ones, else all) go through
  # quvcc; on the cuda backend the target compiles relocatable device code for the
  # architectures the library holds, as the library's own device code does.
  function(quvcuda_setup_target target)
    if(QUVCUDA_BACKEND STREQUAL "cuda")
      set_target_properties(${target} PROPERTIES
        CUDA_SEPARABLE_COMPILATION ON
        CUDA_ARCHITECTURES "${QUVCUDA_CUDA_ARCHITECTURES}")
    else()
      quvcuda_translate_cuda_sources(${target} ${ARGN})
    endif()
  endfunction()
endif()
