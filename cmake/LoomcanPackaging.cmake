# What `cmake --install` lays out for users besides the programs, and the Debian package:
#   <libdir>/libbobbin.so, libloomcan.so (+ libloomcan_uart.so)  <includedir>/loomcan/*.h
#   <libdir>/cmake/LoomCAN/    find_package(LoomCAN) -> LoomCAN::loomcan, LoomCAN::bobbin
#   <libdir>/pkgconfig/        loomcan.pc, bobbin.pc
# Installed files that name other installed files carry this build's configured prefix (as
# the engine's driver directory does), so the package installs under the same prefix;
# configure with -DCMAKE_INSTALL_PREFIX=/usr for a distribution package.
include(CMakePackageConfigHelpers)

set(LOOMCAN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/LoomCAN)

# The serial library is built in uart/; it installs with the other libraries.
if(TARGET loomcan_uart)
  set_target_properties(loomcan_uart PROPERTIES EXPORT_NAME uart)
  install(TARGETS loomcan_uart EXPORT LoomCANTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/uart/include/loomcan/loomcan_uart.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/loomcan)
endif()

install(EXPORT LoomCANTargets NAMESPACE LoomCAN:: FILE LoomCANTargets.cmake DESTINATION ${LOOMCAN_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/LoomCANConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/packaging/LoomCANConfig.cmake
                              INSTALL_DESTINATION ${LOOMCAN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/LoomCANConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/LoomCANConfig.cmake ${PROJECT_BINARY_DIR}/packaging/LoomCANConfigVersion.cmake
        DESTINATION ${LOOMCAN_CMAKE_PACKAGE_DIR})

# pkg-config files find the prefix from their own place, so an unpacked tree works too.
file(RELATIVE_PATH LOOMCAN_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" LOOMCAN_PC_PREFIX_FROM_PCDIR "${LOOMCAN_PC_PREFIX_FROM_PCDIR}")
foreach(pc loomcan bobbin)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in ${PROJECT_BINARY_DIR}/packaging/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The Debian package: everything above, the programs, the stand-in drivers, the Python
# interface, the service unit and the examples, in one package "loomcan".
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME loomcan)
set(CPACK_PACKAGE_VENDOR LoomCAN)
set(CPACK_PACKAGE_CONTACT "LoomCAN developers <loomcan@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-can")
# ldconfig also for libraries outside /lib and /usr/lib (CPack only covers those).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
include(CPack)
