# The manager and the simulated HID bridge; a grpc++ client inside the
# manager's namespace plays the user interface.
if(TARGET ondara_manager AND TARGET companions AND TARGET ondara_companions_grpc)
  # Test <name> from <name>.cpp, its client <client> from <client>.cpp, whose
  # path the test finds in the macro <macro>.
  function(hid_e2e_test name client macro)
    add_executable(e2e_${client} ${client}.cpp)
    target_link_libraries(e2e_${client} PRIVATE ondara_companions_grpc)
    ondara_add_test(e2e_${name} SOURCES ${name}.cpp
      LIBS ondara_e2e_support ondara_proto leveldb::leveldb)
    target_compile_definitions(e2e_${name} PRIVATE
      ONDARA_MANAGER="$<TARGET_FILE:ondara_manager>"
      ${macro}="$<TARGET_FILE:e2e_${client}>")
    add_dependencies(e2e_${name} ondara_manager companions e2e_${client})
  endfunction()
  # The client registers device filters.
  hid_e2e_test(hid_test hid_client HID_CLIENT)
  target_compile_definitions(e2e_hid_test PRIVATE
    WEB_SESSION_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/web_session_client.py")
  # The client switches a BLE device's loop check.
  hid_e2e_test(ble_test ble_client BLE_CLIENT)
  # The client opens sessions and sets a receiver's loop check.
  hid_e2e_test(dongle_test dongle_client DONGLE_CLIENT)
endif()
