# The progress display and the file-system sentences are tested directly, and the render
# subcommand's checks share the renderer tests' scene and pixel fixtures.
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cli ${CMAKE_CURRENT_SOURCE_DIR}/Render)
target_sources(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cli/ProgressDisplay.cpp
                                              ${PROJECT_SOURCE_DIR}/cli/FileSystemMessage.cpp
                                              ${CMAKE_CURRENT_SOURCE_DIR}/Render/RenderFixtures.cpp)
