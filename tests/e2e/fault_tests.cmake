# Faults injected into a running manager: companions and devices that go
# away mid-call, a manager killed mid-write, damaged stores, clients that
# drop thousands of streams at once. A grpc++ client inside the manager's
# namespace drives it, and Debian's grpcio where the user interface's own
# library matters.
if(TARGET ondara_manager AND TARGET companions AND TARGET ondara_companions_grpc)
  add_executable(e2e_fault_client fault_client.cpp)
  target_link_libraries(e2e_fault_client PRIVATE ondara_companions_grpc)
  ondara_add_test(e2e_fault_test
    SOURCES fault_fixture.cpp fault_bridge_test.cpp fault_companion_test.cpp
            fault_store_test.cpp fault_sessions_test.cpp
    LIBS ondara_e2e_support ondara_proto leveldb::leveldb fmt::fmt
    # Fifty thousand sessions take minutes in a sanitizer build on a busy machine.
    PROPERTIES TIMEOUT 600)
  target_compile_definitions(e2e_fault_test PRIVATE
    ONDARA_MANAGER="$<TARGET_FILE:ondara_manager>"
    FAULT_CLIENT="$<TARGET_FILE:e2e_fault_client>"
    STORE_GRPCIO_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/store_grpcio_client.py")
  add_dependencies(e2e_fault_test ondara_manager companions e2e_fault_client)
endif()
