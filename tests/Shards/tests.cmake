# The sharded runs make their datasets with the tool's sample writer and compare outputs as the
# fast-path tests do.
target_sources(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cli/SampleDataset.cpp
                                              ${CMAKE_CURRENT_SOURCE_DIR}/FastPath/OutputComparison.cpp)
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cli
                                                          ${CMAKE_CURRENT_SOURCE_DIR}/FastPath)
