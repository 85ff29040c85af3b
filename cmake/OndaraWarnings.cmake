# The warnings every file is built with. They are errors unless a build says
# otherwise (-DCMAKE_COMPILE_WARNING_AS_ERROR=OFF, for a compiler that warns
# of more than g++ 12). The few false positives of g++ 12 are named below,
# each with why it is one and no wider than where it shows.
if(NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()
add_compile_options(-Wall -Wextra -Wpedantic)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # When it inlines the destruction of a coroutine frame, g++ 12 pairs the
  # sized operator delete of Asio's awaitable frames with the global operator
  # new instead of the frame's own. Every task is such a frame. A real
  # mismatch still fails at run time under AddressSanitizer.
  add_compile_options(-Wno-mismatched-new-delete)
  # At -O3 g++ 12 finds overlapping copies in libstdc++'s string replace
  # (char_traits.h), on a path that the string's own length checks rule out;
  # any file that appends to a string may show it.
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict>)
endif()

# Per file, once the targets exist: a false positive that shows in one file
# only is silenced there, and the warning stays on for the rest.
function(ondara_false_positives)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 13)
    return()
  endif()
  # Optimising, g++ 12 loses track of the engaged flag of std::optional and
  # std::shared_ptr inside <optional>, where a receiver of an int channel
  # moves a nested optional and a test ends a broadcast held in an optional.
  # At -O3 g++ 12 sees vector::insert of a range that is empty at one call
  # read past the end of it (stl_algobase.h), on the path taken only for a
  # range that is not.
  if(TARGET io_qx_device_codec_test)
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/tests/io_qx_device/codec_test.cpp
                 TARGET_DIRECTORY io_qx_device_codec_test
                 APPEND PROPERTY COMPILE_OPTIONS
                 $<$<CONFIG:Release>:-Wno-array-bounds> $<$<CONFIG:Release>:-Wno-stringop-overread>)
  endif()
  if(TARGET runtime_tests)
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/tests/runtime/channel_test.cpp
                 TARGET_DIRECTORY runtime_tests
                 APPEND PROPERTY COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endfunction()
