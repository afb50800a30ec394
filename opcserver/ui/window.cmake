# The main window, its views, splash and tray (library loomcan_opc_window) and their tests.
find_package(sdbus-c++ REQUIRED)
add_library(loomcan_opc_window STATIC
  src/window/artwork.cpp src/window/com_thread.cpp src/window/engine_calls.cpp src/window/main_window.cpp
  src/window/server_program.cpp src/window/splash.cpp src/window/tray.cpp src/window/views.cpp
  src/window/window_instance.cpp
  include/loomcan/opc/ui/artwork.h include/loomcan/opc/ui/com_thread.h include/loomcan/opc/ui/engine_calls.h
  include/loomcan/opc/ui/main_window.h include/loomcan/opc/ui/server_program.h include/loomcan/opc/ui/splash.h
  include/loomcan/opc/ui/tray.h include/loomcan/opc/ui/views.h include/loomcan/opc/ui/window_instance.h)
loomcan_target_defaults(loomcan_opc_window)
set_target_properties(loomcan_opc_window PROPERTIES AUTOMOC ON)
target_include_directories(loomcan_opc_window PUBLIC include)
target_link_libraries(loomcan_opc_window PUBLIC loomcan_opc_document loomcan_opc_dbus loomcan loomcan_platform Qt6::Widgets)
# Where the user's manual is installed (opcserver/app builds it from the README).
target_compile_definitions(loomcan_opc_window PRIVATE
  LOOMCAN_MANUAL_PATH="${CMAKE_INSTALL_FULL_DATADIR}/doc/loomcan/Vestrel.CAN_Manual.html")

if(LOOMCAN_BUILD_TESTS)
  # The window under Qt's offscreen platform; the client-serving thread on a private bus.
  loomcan_add_test(opc_window_test src/window/main_window_test.cpp src/window/com_thread_test.cpp
                   src/window/window_test_support.cpp)
  target_link_libraries(opc_window_test PRIVATE loomcan_opc_window loomcan_opc loomcan_test_support Qt6::Widgets)
  add_dependencies(opc_window_test vestrel-rudido vestrel_manual)
  target_compile_definitions(opc_window_test PRIVATE
    LOOMCAN_BUILT_MANUAL="${CMAKE_BINARY_DIR}/opcserver/app/Vestrel.CAN_Manual.html"
    LOOMCAN_MANUAL_PATH="${CMAKE_INSTALL_FULL_DATADIR}/doc/loomcan/Vestrel.CAN_Manual.html")
endif()
