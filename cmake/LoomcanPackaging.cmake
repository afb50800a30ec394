# What `cmake --install` lays out for users besides the programs, and the Debian packages:
#   <libdir>/libbobbin.so, libloomcan.so (+ libloomcan_uart.so)  <includedir>/loomcan/*.h
#   <libdir>/cmake/LoomCAN/    find_package(LoomCAN) -> LoomCAN::loomcan, LoomCAN::bobbin
#   <libdir>/pkgconfig/        loomcan.pc, bobbin.pc
# Every install rule names its component (unnamed ones are "runtime"); each component is
# one Debian package:
#   runtime  loomcan          the libraries, the engine, the tools, the user units, the Qt
#                             Serial Bus plugin (<Qt plugin dir>/canbus)
#   dev      libloomcan-dev   headers, .so links, pkg-config and CMake files
#   sim      loomcan-sim      loomcan-sim and the stand-in driver and trace libraries, in
#                             <libdir>/loomcan/sim-drivers (never the real driver directory)
#   python3  python3-loomcan  the python-can interface
# Installed files that name other installed files carry this build's configured prefix (as
# the engine's driver directory does), so the package installs under the same prefix;
# configure with -DCMAKE_INSTALL_PREFIX=/usr for a distribution package.
include(CMakePackageConfigHelpers)

set(LOOMCAN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/LoomCAN)

# The serial library is built in uart/; it installs with the other libraries.
if(TARGET loomcan_uart)
  set_target_properties(loomcan_uart PROPERTIES EXPORT_NAME uart)
  install(TARGETS loomcan_uart EXPORT LoomCANTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/uart/include/loomcan/loomcan_uart.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/loomcan COMPONENT dev)
endif()

install(EXPORT LoomCANTargets NAMESPACE LoomCAN:: FILE LoomCANTargets.cmake DESTINATION ${LOOMCAN_CMAKE_PACKAGE_DIR}
        COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/LoomCANConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/packaging/LoomCANConfig.cmake
                              INSTALL_DESTINATION ${LOOMCAN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/LoomCANConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/LoomCANConfig.cmake ${PROJECT_BINARY_DIR}/packaging/LoomCANConfigVersion.cmake
        DESTINATION ${LOOMCAN_CMAKE_PACKAGE_DIR} COMPONENT dev)

# pkg-config files find the prefix from their own place, so an unpacked tree works too.
file(RELATIVE_PATH LOOMCAN_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" LOOMCAN_PC_PREFIX_FROM_PCDIR "${LOOMCAN_PC_PREFIX_FROM_PCDIR}")
foreach(pc loomcan bobbin)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in ${PROJECT_BINARY_DIR}/packaging/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# The Debian packages, one per component. Each carries its copyright file and the
# changelog in share/doc/<package>/ (packaging/CMakeLists.txt). Packages for Debian users
# are configured with -DCMAKE_INSTALL_PREFIX=/usr.
set(LOOMCAN_DEB_COMPONENTS runtime dev python3)
if(LOOMCAN_BUILD_SIM)
  list(APPEND LOOMCAN_DEB_COMPONENTS sim)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${LOOMCAN_DEB_COMPONENTS})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_PACKAGE_NAME loomcan)
set(CPACK_PACKAGE_VENDOR LoomCAN)
# The project has no mail address of its own yet: a placeholder at a reserved domain.
set(CPACK_PACKAGE_CONTACT "LoomCAN developers <loomcan@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Each package's synopsis is its own (the first line of its component's description).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_project.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SOURCE loomcan)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME loomcan)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "loomcan-sim, python3-loomcan")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
# dpkg runs ldconfig through the trigger, as for Debian's own libraries (for libraries
# outside /lib and /usr/lib too). CPack would also call it from a postinst and postrm of its
# own; the package's own make (and on purge remove) the group of the system bus policy.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers
    ${PROJECT_SOURCE_DIR}/packaging/runtime/postinst ${PROJECT_SOURCE_DIR}/packaging/runtime/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "virtual CAN ports shared by the programs of one machine
LoomCAN gives every program on a machine the same CAN ports 0-49, whatever
the hardware behind them: boards and USB adapters through their driver
libraries, Ethernet and serial converters. This package holds the
libraries (libbobbin, libloomcan, libloomcan_uart), the engine spindle
with its systemd user unit, the tools loomcan-dump, loomcan-send,
loomcan-gen and loomcan-ports, loomcan-netd for network clients,
vestrel-tdb, the Qt Serial Bus plugin \"loomcan\" (in Qt's canbus plugin
directory), and an example udev rule for serial converters. Real driver
libraries go into the driver directory <libdir>/loomcan/drivers.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libloomcan-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION "LoomCAN virtual CAN ports - development files
Headers, .so links, pkg-config files (loomcan, bobbin) and the CMake
package (find_package(LoomCAN): LoomCAN::loomcan, LoomCAN::bobbin,
LoomCAN::uart) for programs written against the LoomCAN client API,
the data hub and the serial library.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME loomcan-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_SIM_DEPENDS runtime)
set(CPACK_COMPONENT_SIM_DESCRIPTION "LoomCAN virtual CAN ports - simulated hardware
loomcan-sim runs a plant of simulated converters and boards and prints
the environment that points the LoomCAN engine at it. The stand-in driver
and trace libraries it needs live in a directory of their own,
<libdir>/loomcan/sim-drivers, apart from real drivers, and are used only
by an engine started in that environment.")

set(CPACK_DEBIAN_PYTHON3_PACKAGE_NAME python3-loomcan)
set(CPACK_DEBIAN_PYTHON3_PACKAGE_SECTION python)
# Pure Python (it loads libloomcan through ctypes): one package for every architecture,
# byte-compiled on installation and cleaned on removal as dh_python3 does it.
set(CPACK_DEBIAN_PYTHON3_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON3_PACKAGE_DEPENDS "python3:any, python3-can")
set(CPACK_DEBIAN_PYTHON3_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/python3/postinst
    ${PROJECT_SOURCE_DIR}/packaging/python3/prerm)
set(CPACK_COMPONENT_PYTHON3_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON3_DESCRIPTION "LoomCAN virtual CAN ports - python-can interface
The python-can interface named loomcan: can.Bus(interface='loomcan',
channel=N) sends and receives on LoomCAN port N through libloomcan, with
the semantics of a kernel CAN socket (every bus hears every frame).")
# loomcan-opcua is made on its own (its node modules are some 3400 files, which the package
# step examines one by one): cpack -G DEB --config <build>/CPackConfig.cmake -D CPACK_COMPONENTS_ALL=opcua
set(CPACK_DEBIAN_OPCUA_PACKAGE_NAME loomcan-opcua)
set(CPACK_DEBIAN_OPCUA_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_OPCUA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_OPCUA_PACKAGE_DEPENDS "nodejs (>= 18)")
set(CPACK_COMPONENT_OPCUA_DEPENDS runtime)
set(CPACK_COMPONENT_OPCUA_DESCRIPTION "LoomCAN virtual CAN ports - OPC UA server
vestrel-ua serves the items of the LoomCAN OPC DA server to OPC UA
clients: browse, read, write and subscriptions, with the None and
Basic256Sha256 endpoints. It is a node-opcua program; its node modules
(node-opcua, dbus-next) come with it in lib/loomcan/vestrel-ua.")
include(CPack)
