# Installs the engine as a CMake package: another project finds it with
# find_package(varnel) and links varnel::varnel.
include(CMakePackageConfigHelpers)

set(VARNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)

install(TARGETS varnel EXPORT varnelTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/varnel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(EXPORT varnelTargets NAMESPACE varnel:: DESTINATION ${VARNEL_CMAKE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/varnelConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/varnelConfig.cmake
                              INSTALL_DESTINATION ${VARNEL_CMAKE_DIR})
# The file format may still change between minor versions.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/varnelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/varnelConfig.cmake ${CMAKE_BINARY_DIR}/varnelConfigVersion.cmake
        DESTINATION ${VARNEL_CMAKE_DIR})
