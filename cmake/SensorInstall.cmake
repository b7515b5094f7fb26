# The installed kit: every library of the kit and the worker executable side by side in a directory of
# the kit's own, lib/biolane (the worker is found beside libworker_link, the set-up scripts in "tools"
# beside them), so their plain names clash with no other package's; the headers under include/biolane,
# a find_package configuration (biolane::<library>) and a pkg-config file in the usual places; the
# programs a user runs in bin.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SENSOR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/biolane)
get_property(SENSOR_LIBRARIES GLOBAL PROPERTY SENSOR_LIBRARIES)

install(TARGETS ${SENSOR_LIBRARIES} sensor_options sensor_asio fb
        EXPORT biolaneTargets
        LIBRARY DESTINATION ${SENSOR_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${SENSOR_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${SENSOR_INSTALL_LIBDIR})
set_target_properties(sensor_radio_worker PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS sensor_radio_worker RUNTIME DESTINATION ${SENSOR_INSTALL_LIBDIR})

foreach(dir sensor duver hci sim)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${SENSOR_INSTALL_INCLUDEDIR}/${dir}
          FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
endforeach()
install(DIRECTORY ${PROJECT_BINARY_DIR}/generated/ DESTINATION ${SENSOR_INSTALL_INCLUDEDIR})
# Scenario files, so an application runs on simulated sensors from wherever it lies.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/scenarios/ DESTINATION ${CMAKE_INSTALL_DATADIR}/biolane/scenarios
        FILES_MATCHING PATTERN "*.json")

set(SENSOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/biolane)
install(EXPORT biolaneTargets NAMESPACE biolane:: DESTINATION ${SENSOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/biolaneConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/biolaneConfig.cmake INSTALL_DESTINATION ${SENSOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/biolaneConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/biolaneConfig.cmake ${PROJECT_BINARY_DIR}/biolaneConfigVersion.cmake
        DESTINATION ${SENSOR_CMAKE_DIR})

# pkg-config: the public entry point and what its headers need.
list(TRANSFORM SENSOR_ASIO_DEFINITIONS PREPEND -D OUTPUT_VARIABLE SENSOR_PC_DEFINITIONS)
list(JOIN SENSOR_PC_DEFINITIONS " " SENSOR_PC_DEFINITIONS)
set(SENSOR_PC_SANITIZE "")
if(SENSOR_SANITIZE STREQUAL "address")
  set(SENSOR_PC_SANITIZE "-fsanitize=address,undefined")
elseif(SENSOR_SANITIZE STREQUAL "thread")
  set(SENSOR_PC_SANITIZE "-fsanitize=thread")
endif()
# Relocatable: the prefix is found from where the file lies.
file(RELATIVE_PATH SENSOR_PC_UP /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
file(RELATIVE_PATH SENSOR_PC_LIBDIR /root /root/${SENSOR_INSTALL_LIBDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/biolane.pc.in ${PROJECT_BINARY_DIR}/biolane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/biolane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
