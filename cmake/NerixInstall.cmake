# Installs the interface library, the host runtime, their headers and the
# programs, with a CMake package (find_package(nerix CONFIG): nerix::nerix,
# nerix::runtime) and a pkg-config file (nerix.pc). Nothing installed names
# the prefix: the libraries find each other through $ORIGIN, the programs
# find the libraries relative to themselves, the CMake package and nerix.pc
# locate the tree from where they lie, so that the tree can be moved.
include(CMakePackageConfigHelpers)
if(NOT TARGET nerix)
    return()  # the interface library is not defined yet
endif()

file(RELATIVE_PATH nerix_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(nerix-servicemanager nerix_service nerix_cli PROPERTIES
    INSTALL_RPATH "$ORIGIN/${nerix_bin_to_lib}")

set(nerix_runtime_libs nerixrt_log nerixrt_utils nerixrt_cutils nerixrt_hwbinder nerixrt_hidlbase)
set_target_properties(nerix_runtime PROPERTIES EXPORT_NAME runtime)
set_target_properties(nerix PROPERTIES EXPORT_NAME nerix)

install(TARGETS nerix-servicemanager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/runtime/servicemanager/nerix-servicemanager.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(TARGETS nerix nerix_runtime nerixrt_base ${nerix_runtime_libs}
    EXPORT nerixTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(dir runtime/base runtime/log runtime/utils runtime/cutils runtime/hwbinder runtime/hidl
            interface binder passthrough)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/include)
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nerix)
    endif()
endforeach()

install(EXPORT nerixTargets NAMESPACE nerix::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nerix)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nerixConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/nerixConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nerix)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nerixConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nerixConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/nerixConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nerix)

file(RELATIVE_PATH nerix_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" nerix_pc_to_prefix "${nerix_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/nerix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nerix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nerix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
