# What `cmake --install BUILD --prefix P` puts under P (the Linux library; included by the top-level
# CMakeLists.txt when neither Windows nor WebAssembly is the target):
#   lib/.../libzelk.so.X.Y.Z, its soname link libzelk.so.X and the link libzelk.so
#   include/zelk/             the public headers
#   lib/.../cmake/zelk/       the CMake package: find_package(zelk CONFIG) gives zelk::zelk
#   lib/.../pkgconfig/zelk.pc the pkg-config file
#   share/zelk/               the design file's rules (design.schema.json) and what the tool and the
#                             page write and draw alike (outputs.json)
#   share/doc/zelk/           the notes on the design file, the Python interface, the optimiser and
#                             the cluster; examples/: the example designs and the smallest C++ host
# Every path but the pkg-config file's is relative to the prefix chosen at install time; zelk.pc
# is written at install time, for that prefix (a --prefix given to cmake --install included).
include(CMakePackageConfigHelpers)

set(ZELK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelk)

install(TARGETS zelk EXPORT zelkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zelk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT zelkTargets NAMESPACE zelk:: DESTINATION ${ZELK_CMAKE_DIR} FILE zelkTargets.cmake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelkConfig.cmake INSTALL_DESTINATION ${ZELK_CMAKE_DIR})
# The soname changes with the major version only, so any library of the same major version serves.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelkConfig.cmake ${PROJECT_BINARY_DIR}/zelkConfigVersion.cmake
  DESTINATION ${ZELK_CMAKE_DIR})

# zelk.pc: the version and the folders below the prefix now, the prefix itself at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZELK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZELK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(ZELK_PC_PREFIX "@ZELK_PC_PREFIX@")  # kept for the install-time step
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelk.pc.in ${PROJECT_BINARY_DIR}/zelk.pc.in @ONLY)
install(CODE "
  set(ZELK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/zelk.pc.in\" \"${PROJECT_BINARY_DIR}/install-pc/zelk.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES \"${PROJECT_BINARY_DIR}/install-pc/zelk.pc\")
")

install(FILES ${PROJECT_SOURCE_DIR}/schema/design.schema.json ${PROJECT_SOURCE_DIR}/schema/outputs.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zelk)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/tools/demo.cpp DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/file-format.md ${PROJECT_SOURCE_DIR}/docs/python.md
  ${PROJECT_SOURCE_DIR}/docs/optimiser.md ${PROJECT_SOURCE_DIR}/docs/distributed.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
