# The orthophoto end-to-end tests predict outputs from the sample dataset's formulas.
target_include_directories(${VANTREL_TEST_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/cli)
