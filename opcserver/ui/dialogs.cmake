# The property dialogs (library loomcan_opc_dialogs) and their tests.
add_library(loomcan_opc_dialogs STATIC
  src/dialogs/device_dialog.cpp src/dialogs/tag_sheet.cpp src/dialogs/small_dialogs.cpp
  src/dialogs/dialog_support.cpp
  include/loomcan/opc/ui/dialogs.h include/loomcan/opc/ui/dialog_classes.h)
add_library(LoomCAN::opc_dialogs ALIAS loomcan_opc_dialogs)
loomcan_target_defaults(loomcan_opc_dialogs)
set_target_properties(loomcan_opc_dialogs PROPERTIES AUTOMOC ON)
target_include_directories(loomcan_opc_dialogs PUBLIC include)
target_link_libraries(loomcan_opc_dialogs PUBLIC loomcan_opc_document loomcan Qt6::Widgets)

if(LOOMCAN_BUILD_TESTS)
  # Under Qt's offscreen platform; the dialogs are given their port lists, so no hub is needed.
  loomcan_add_test(opc_dialogs_test src/dialogs/device_dialog_test.cpp src/dialogs/tag_sheet_test.cpp
                   src/dialogs/small_dialogs_test.cpp src/dialogs/dialog_test_support.cpp)
  target_link_libraries(opc_dialogs_test PRIVATE loomcan_opc_dialogs Qt6::Widgets)
endif()
