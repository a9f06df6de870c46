# What `cmake --install` puts under the prefix: the two libraries, their
# public headers under include/tamvix, a CMake package for
# find_package(Tamvix) and tamvix.pc for pkg-config. The C++ files go in
# two components, Tamvix_Runtime (shared libraries) and
# Tamvix_Development (the rest); the Python module has its own
# (python/CMakeLists.txt).
include(CMakePackageConfigHelpers)

set(tamvix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tamvix)

set_target_properties(tamvix_core PROPERTIES EXPORT_NAME core)
set_target_properties(tamvix_net PROPERTIES EXPORT_NAME net)
install(TARGETS tamvix_core tamvix_net EXPORT TamvixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Tamvix_Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Tamvix_Runtime
          NAMELINK_COMPONENT Tamvix_Development)

# Every header of core/ is public; of net/, the handles and their types.
install(DIRECTORY core/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tamvix/core
        COMPONENT Tamvix_Development FILES_MATCHING PATTERN "*.h")
install(FILES net/ws_server_wrapper.h net/ws_client_wrapper.h net/endpoint_types.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tamvix/net COMPONENT Tamvix_Development)

install(EXPORT TamvixTargets NAMESPACE Tamvix:: DESTINATION ${tamvix_cmake_dir}
        COMPONENT Tamvix_Development)
configure_package_config_file(cmake/TamvixConfig.cmake.in ${PROJECT_BINARY_DIR}/TamvixConfig.cmake
                              INSTALL_DESTINATION ${tamvix_cmake_dir})
# A minor version may change the classes' layout (see the SOVERSION).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TamvixConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TamvixConfig.cmake ${PROJECT_BINARY_DIR}/TamvixConfigVersion.cmake
        DESTINATION ${tamvix_cmake_dir} COMPONENT Tamvix_Development)

# Static libraries leave libsodium and libcrypto for the program's link,
# and `pkg-config --libs` without --static must then name them; shared
# ones carry them along.
if(BUILD_SHARED_LIBS)
  set(pc_requires "")
  set(pc_requires_private "libsodium, libcrypto >= 3.0")
else()
  set(pc_requires "libsodium, libcrypto >= 3.0")
  set(pc_requires_private "")
endif()
# tamvix.pc names the prefix, which `cmake --install --prefix` chooses, so
# it is written as it is installed.
set(pc_code "")
foreach(var PROJECT_VERSION CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR CMAKE_THREAD_LIBS_INIT
            pc_requires pc_requires_private)
  string(APPEND pc_code "set(${var} [[${${var}}]])\n")
endforeach()
install(CODE "${pc_code}
set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
configure_file([[${PROJECT_SOURCE_DIR}/cmake/tamvix.pc.in]] [[${PROJECT_BINARY_DIR}/tamvix.pc]] @ONLY)
file(INSTALL [[${PROJECT_BINARY_DIR}/tamvix.pc]]
     DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
  COMPONENT Tamvix_Development)
