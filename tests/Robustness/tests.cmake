# The corpus replay runs the fuzz targets' own bodies, so the fuzzers and the suite check the same
# promises.
target_sources(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/FuzzTargets.cpp)
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
