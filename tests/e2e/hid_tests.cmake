# The manager and the simulated HID bridge; a grpc++ client inside the
# manager's namespace registers device filters.
if(TARGET ondara_manager AND TARGET companions AND TARGET ondara_companions_grpc)
  add_executable(e2e_hid_client hid_client.cpp)
  target_link_libraries(e2e_hid_client PRIVATE ondara_companions_grpc)
  ondara_add_test(e2e_hid_test SOURCES hid_test.cpp
    LIBS ondara_e2e_support ondara_proto leveldb::leveldb)
  target_compile_definitions(e2e_hid_test PRIVATE
    ONDARA_MANAGER="$<TARGET_FILE:ondara_manager>"
    HID_CLIENT="$<TARGET_FILE:e2e_hid_client>"
    WEB_SESSION_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/web_session_client.py")
  add_dependencies(e2e_hid_test ondara_manager companions e2e_hid_client)
endif()
