# The map data's descriptions are JSON.
target_link_libraries(${VANTREL_TEST_TARGET} PRIVATE nlohmann_json::nlohmann_json)

# The page in a real headless browser (Debian's chromium, driven through its DevTools protocol by
# Debian's Python with python3-websocket and GDAL's bindings); it skips, saying why, without a
# chromium. Its screenshots stay in the build folder.
find_program(VANTREL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(VANTREL_SYSTEM_PYTHON AND TARGET vantrel_cli)
  add_test(NAME MapPage.BrowserShowsHeightsAndSwitchesViewsAroundTheClickedPoint
           COMMAND ${VANTREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/MapPage/map_page_browser.py
                   $<TARGET_FILE:vantrel_cli> ${CMAKE_CURRENT_BINARY_DIR}/map-page-screenshots)
  set_tests_properties(MapPage.BrowserShowsHeightsAndSwitchesViewsAroundTheClickedPoint PROPERTIES
                       LABELS browser SKIP_RETURN_CODE 77 TIMEOUT ${VANTREL_TEST_TIMEOUT})
  # The same page over a vertical map and a north view of boxes whose heights are known.
  add_test(NAME MapPage.BrowserReadsBoxRoofsStraightDownAndLookingNorth
           COMMAND ${VANTREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/MapPage/map_page_boxes_browser.py
                   $<TARGET_FILE:vantrel_cli> ${CMAKE_CURRENT_BINARY_DIR}/map-page-screenshots)
  set_tests_properties(MapPage.BrowserReadsBoxRoofsStraightDownAndLookingNorth PROPERTIES
                       LABELS browser SKIP_RETURN_CODE 77 TIMEOUT ${VANTREL_TEST_TIMEOUT})
endif()
