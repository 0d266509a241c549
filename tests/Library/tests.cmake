# The export test reads the shared library's dynamic symbol table.
target_compile_definitions(${VANTREL_TEST_TARGET} PRIVATE VANTREL_LIBRARY_PATH="$<TARGET_FILE:vantrel>")
add_dependencies(${VANTREL_TEST_TARGET} vantrel)
