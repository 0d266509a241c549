# The orthophoto end-to-end tests predict outputs from the sample dataset's formulas.
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cli)
# The stopped-and-resumed runs compare their outputs with an uninterrupted run's as the fast-path
# tests do.
target_sources(${VANTREL_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/FastPath/OutputComparison.cpp)
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/FastPath)
