# The orthophoto run on the cluster is compared with a local one as the fast-path tests compare.
target_sources(${VANTREL_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/FastPath/OutputComparison.cpp)
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/FastPath)
