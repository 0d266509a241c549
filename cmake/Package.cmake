# What a host sees of the library: the exported headers, the shared library, the tool, a CMake
# package (find_package(Vantrel) gives Vantrel::vantrel) and vantrel.pc.
include(CMakePackageConfigHelpers)

# The exported interface, kept apart from the sources in include/vantrel/<folder>/. Every header
# in the subsystem folders is internal: it stays beside its sources and is neither staged nor
# installed. The texts of each subsystem are part of the interface: a host can tell the library's
# warnings apart by them (or, better, by their codes).
set(VANTREL_PUBLIC_HEADERS
  CoordinateSystem/CoordinateSystem.h
  DataCompiler/CompilerText.h
  DataCompiler/DataCompiler.h
  DataCompiler/ParallelView.h
  FileSystem/FileSystem.h
  FileSystem/FileSystemText.h
  Platform/Export.h
  Render/RenderToTexture.h
  Scene/Bounds.h
  Scene/HeightEncoding.h
  Scene/Preview.h
  Scene/Scene.h
  Scene/SceneIO.h
  Scene/SceneText.h
  Scene/TileInspection.h)

# The headers are staged in the build tree as they are installed (include/vantrel/<folder>/), so
# the tool builds against the same tree a host does. Public headers name each other as
# "Folder/Header.h", which include/vantrel resolves; include/ adds the <vantrel/...> spelling.
set(VANTREL_STAGED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(GLOB_RECURSE staged_headers RELATIVE ${VANTREL_STAGED_INCLUDE_DIR}/vantrel
     ${VANTREL_STAGED_INCLUDE_DIR}/vantrel/*)
foreach(header IN LISTS staged_headers)
  if(NOT header IN_LIST VANTREL_PUBLIC_HEADERS)
    file(REMOVE ${VANTREL_STAGED_INCLUDE_DIR}/vantrel/${header})
  endif()
endforeach()
foreach(header IN LISTS VANTREL_PUBLIC_HEADERS)
  configure_file(${PROJECT_SOURCE_DIR}/include/vantrel/${header} ${VANTREL_STAGED_INCLUDE_DIR}/vantrel/${header} COPYONLY)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/include/vantrel/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantrel/${folder})
endforeach()

target_include_directories(vantrel PUBLIC
  $<BUILD_INTERFACE:${VANTREL_STAGED_INCLUDE_DIR}/vantrel>
  $<BUILD_INTERFACE:${VANTREL_STAGED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vantrel>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(vantrel PUBLIC cxx_std_17)
# The public headers use OpenSceneGraph's core (osg::ref_ptr, osg::Image, osg::Vec*). In the
# build tree it comes from here; the installed package finds it again (VantrelConfig.cmake).
target_include_directories(vantrel PUBLIC $<BUILD_INTERFACE:${OSG_INCLUDE_DIR}>)
target_link_libraries(vantrel PUBLIC $<BUILD_INTERFACE:${OSG_LIBRARY}> $<BUILD_INTERFACE:${OPENTHREADS_LIBRARY}>)

install(TARGETS vantrel EXPORT VantrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(VANTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)
install(EXPORT VantrelTargets NAMESPACE Vantrel:: DESTINATION ${VANTREL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VantrelConfig.cmake INSTALL_DESTINATION ${VANTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VantrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VantrelConfig.cmake ${PROJECT_BINARY_DIR}/VantrelConfigVersion.cmake
  DESTINATION ${VANTREL_CMAKE_DIR})

# vantrel.pc finds its prefix from its own folder, so the installed tree can be moved.
file(RELATIVE_PATH VANTREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${PROJECT_BINARY_DIR}/vantrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
