# The map page's files: our page and script from web/, and the web libraries that scripts/deps
# installs from the npm registry. The build puts them together in <build>/web, installs them in
# <datadir>/vantrel/web, and the library copies them beside every page it writes.
set(VANTREL_WEB_MODULES "/usr/local/lib/vantrel-web/node_modules" CACHE PATH
    "node_modules folder holding ol and pako (scripts/deps installs them there)")
foreach(web_library ol/dist/ol.js ol/ol.css pako/dist/pako_inflate.min.js)
  if(NOT EXISTS "${VANTREL_WEB_MODULES}/${web_library}")
    message(FATAL_ERROR "${VANTREL_WEB_MODULES}/${web_library} is missing: run scripts/deps")
  endif()
endforeach()

set(VANTREL_BUILD_WEB_DIR "${CMAKE_BINARY_DIR}/web")
set(VANTREL_INSTALL_WEB_DIR "${CMAKE_INSTALL_FULL_DATADIR}/vantrel/web")
set(vantrel_web_sources index.html vantrel-map.js vantrel-map.css)
set(vantrel_web_outputs "")
foreach(file IN LISTS vantrel_web_sources)
  add_custom_command(OUTPUT "${VANTREL_BUILD_WEB_DIR}/${file}"
    COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/web/${file}" "${VANTREL_BUILD_WEB_DIR}/${file}"
    DEPENDS "${PROJECT_SOURCE_DIR}/web/${file}")
  list(APPEND vantrel_web_outputs "${VANTREL_BUILD_WEB_DIR}/${file}")
endforeach()
foreach(web_library ol/dist/ol.js ol/ol.css pako/dist/pako_inflate.min.js)
  get_filename_component(name "${web_library}" NAME)
  add_custom_command(OUTPUT "${VANTREL_BUILD_WEB_DIR}/lib/${name}"
    COMMAND ${CMAKE_COMMAND} -E copy "${VANTREL_WEB_MODULES}/${web_library}" "${VANTREL_BUILD_WEB_DIR}/lib/${name}"
    DEPENDS "${VANTREL_WEB_MODULES}/${web_library}")
  list(APPEND vantrel_web_outputs "${VANTREL_BUILD_WEB_DIR}/lib/${name}")
endforeach()
add_custom_target(vantrel_web ALL DEPENDS ${vantrel_web_outputs})
add_dependencies(vantrel_objects vantrel_web)
set_property(SOURCE "${PROJECT_SOURCE_DIR}/DataCompiler/MapPage/MapPage.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "VANTREL_BUILD_WEB_DIR=\"${VANTREL_BUILD_WEB_DIR}\"" "VANTREL_INSTALL_WEB_DIR=\"${VANTREL_INSTALL_WEB_DIR}\"")
install(DIRECTORY "${VANTREL_BUILD_WEB_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/vantrel/web")
