# The manager and the simulated HID bridge's receiver; a grpc++ client inside
# the manager's namespace opens sessions and sets the loop check.
if(TARGET ondara_manager AND TARGET companions AND TARGET ondara_companions_grpc)
  add_executable(e2e_dongle_client dongle_client.cpp)
  target_link_libraries(e2e_dongle_client PRIVATE ondara_companions_grpc)
  ondara_add_test(e2e_dongle_test SOURCES dongle_test.cpp
    LIBS ondara_e2e_support ondara_proto leveldb::leveldb)
  target_compile_definitions(e2e_dongle_test PRIVATE
    ONDARA_MANAGER="$<TARGET_FILE:ondara_manager>"
    DONGLE_CLIENT="$<TARGET_FILE:e2e_dongle_client>")
  add_dependencies(e2e_dongle_test ondara_manager companions e2e_dongle_client)
endif()
