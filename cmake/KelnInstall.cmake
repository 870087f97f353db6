include(CMakePackageConfigHelpers)

install(TARGETS morva EXPORT morvaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS keln EXPORT kelnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/morva/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/keln)
install(EXPORT morvaTargets NAMESPACE morva:: DESTINATION ${config_dir})
install(EXPORT kelnTargets NAMESPACE keln:: DESTINATION ${config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelnConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelnConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelnConfig.cmake ${PROJECT_BINARY_DIR}/kelnConfigVersion.cmake
  DESTINATION ${config_dir})

configure_file(${PROJECT_SOURCE_DIR}/cmake/keln.pc.in ${PROJECT_BINARY_DIR}/keln.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/keln.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
