# The end-to-end tests predict outputs from the sample dataset's formulas and check the tool's
# progress display directly, so they build those tool-side files in.
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cli)
target_sources(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cli/ProgressDisplay.cpp)
