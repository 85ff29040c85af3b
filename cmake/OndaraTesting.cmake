# Under ThreadSanitizer a test stops at the first race and names both stacks
# of a deadlock. The libraries of the tests' peers (grpc++, its core, Abseil)
# are not built with it, so the locks that order their own threads are
# invisible to it: what those threads do through intercepted calls (memmove,
# strlen, epoll_wait) would read as races between two of the library's own
# threads, so intercepted calls are checked only when our code makes them.
# The false positives that remain are named in tsan_suppressions.txt. The
# options reach the processes a test starts as well.
set(ONDARA_TEST_SANITIZER_ENV "")
if(ONDARA_SANITIZE MATCHES "thread")
  set(ONDARA_TEST_SANITIZER_ENV ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=set:halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.txt")
endif()

# ondara_add_test(<name> SOURCES <files...> LIBS <targets...> [PROPERTIES <ctest props...>])
# A GoogleTest executable whose cases CTest discovers. Tests write temporary
# files only under the build tree.
function(ondara_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(tmp ${CMAKE_BINARY_DIR}/test-tmp/${name})
  file(MAKE_DIRECTORY ${tmp})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TMPDIR=${tmp}" ${ONDARA_TEST_SANITIZER_ENV} TIMEOUT 120
               ${ARG_PROPERTIES})
endfunction()
