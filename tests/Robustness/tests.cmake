# The corpus replay runs the fuzz targets' own bodies, so the fuzzers and the suite check the same
# promises; the run-fault tests make their datasets with the tool's sample writer.
target_sources(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/FuzzTargets.cpp
                                              ${PROJECT_SOURCE_DIR}/cli/SampleDataset.cpp)
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/cli)
# Damaged inputs that make the reader loop cost the checker's whole time limit: a short one keeps
# the suite fast (real test files take milliseconds).
list(APPEND VANTREL_TEST_PROPERTIES ENVIRONMENT VANTREL_SCENE_CHECK_SECONDS=3)
