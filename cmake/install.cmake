# Installation: the program, the public headers and the libraries with an exported CMake
# package, so that another project can say
#
#   find_package(vorn 0.1 REQUIRED)
#   target_link_libraries(app PRIVATE vorn::json)   # or vorn::packed, vorn::trace, vorn::io,
#                                                   # vorn::profile, vorn::package
#
# Components: "program" (bin/vorn-profile) and "development" (headers, libraries, package).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(vorn_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)

set_target_properties(vorn_package PROPERTIES EXPORT_NAME package)
set_target_properties(vorn_profile PROPERTIES EXPORT_NAME profile)
set_target_properties(vorn_io PROPERTIES EXPORT_NAME io)
set_target_properties(vorn_packed PROPERTIES EXPORT_NAME packed)
set_target_properties(vorn_json PROPERTIES EXPORT_NAME json)
set_target_properties(vorn_trace PROPERTIES EXPORT_NAME trace)

install(TARGETS vorn_package vorn_profile vorn_io vorn_packed vorn_json vorn_trace
  EXPORT vorn_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/include/vorn/package
    ${PROJECT_SOURCE_DIR}/include/vorn/profile
    ${PROJECT_SOURCE_DIR}/include/vorn/io
    ${PROJECT_SOURCE_DIR}/include/vorn/packed
    ${PROJECT_SOURCE_DIR}/include/vorn/json
    ${PROJECT_SOURCE_DIR}/include/vorn/trace
    ${PROJECT_SOURCE_DIR}/include/vorn/fields
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn
  COMPONENT development)
install(EXPORT vorn_targets
  NAMESPACE vorn::
  FILE vornTargets.cmake
  DESTINATION ${vorn_package_dir}
  COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornConfig.cmake
  INSTALL_DESTINATION ${vorn_package_dir})
# Before 1.0 a minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vornConfig.cmake ${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${vorn_package_dir}
  COMPONENT development)

if(TARGET vorn-profile)
  install(TARGETS vorn-profile RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
endif()
