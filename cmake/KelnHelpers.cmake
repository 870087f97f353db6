# Warnings that every target of our own gets: tests, test peers, benchmarks and examples.
function(keln_test_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# keln's and the layers' own code also gets the warnings on narrowing, hiding and casts,
# and under clang the checks of the lock annotations (morva/threads/ThreadSafety.h). Tests keep
# the base set: their int counters against container sizes would only gain casts.
function(keln_warnings target)
  keln_test_warnings(${target})
  target_compile_options(${target} PRIVATE
    -Wshadow -Wconversion -Wsign-conversion -Woverloaded-virtual -Wold-style-cast)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

function(keln_setup_sanitizers)
  if(KELN_SANITIZE STREQUAL "address")
    set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  elseif(KELN_SANITIZE STREQUAL "thread")
    # Boost.Asio issues fences that the thread sanitizer does not model; its own
    # synchronisation is by mutexes, which it does.
    set(flags -fsanitize=thread -fno-omit-frame-pointer)
    add_compile_options(-Wno-tsan)
  elseif(KELN_SANITIZE STREQUAL "fuzz")
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "The fuzzing build needs clang: -DCMAKE_CXX_COMPILER=clang++")
    endif()
    set(flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  elseif(KELN_SANITIZE STREQUAL "")
    return()
  else()
    message(FATAL_ERROR "KELN_SANITIZE must be empty, 'address', 'thread' or 'fuzz'")
  endif()
  add_compile_options(${flags})
  add_link_options(${flags})
endfunction()

# One GoogleTest executable per *_test.cpp file of a directory, each registered with
# CTest and labelled, so that suites can be picked by label (the concurrent ones carry
# "thread"; the thread-sanitizer run takes every suite whatever its labels).
function(keln_add_test_dir)
  cmake_parse_arguments(ARG "" "DIR;PREFIX" "LIBS;LABELS;SUPPORT" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(source ${test_sources})
    get_filename_component(stem ${source} NAME_WE)
    set(target ${ARG_PREFIX}_${stem})
    add_executable(${target} ${source} ${ARG_SUPPORT})
    keln_test_warnings(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${target} PRIVATE
      KELN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KELN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(labels ${ARG_LABELS})
    file(STRINGS ${source} tsan_marker REGEX "keln-test-label: *thread")
    if(tsan_marker)
      list(APPEND labels thread)
    endif()
    # A list of labels does not survive gtest_discover_tests's PROPERTIES (it arrives as
    # separate words), so the labels are set by a script that CTest reads after the
    # discovered tests.
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${target}_TESTS
      PROPERTIES TIMEOUT 600)
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${label_script}
      "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endforeach()
endfunction()
