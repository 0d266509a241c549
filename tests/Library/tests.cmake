# The export test reads the shared library's dynamic symbol table.
target_compile_definitions(${VANTREL_TEST_TARGET} PRIVATE VANTREL_LIBRARY_PATH="$<TARGET_FILE:vantrel>")
add_dependencies(${VANTREL_TEST_TARGET} vantrel)
# The installed package as a host builds against it. Sanitizer builds leave it out: the host is
# built without the sanitizer's runtime.
if(VANTREL_SANITIZE STREQUAL "")
  string(REPLACE ";" "," public_headers "${VANTREL_PUBLIC_HEADERS}")
  add_test(NAME ${dir}.InstalledPackage
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DHOST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/${dir}/host
                   -DCXX=${CMAKE_CXX_COMPILER} -DPUBLIC_HEADERS=${public_headers} -DVERSION=${PROJECT_VERSION}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/InstalledPackage.cmake)
  set_tests_properties(${dir}.InstalledPackage PROPERTIES TIMEOUT 300)
endif()
