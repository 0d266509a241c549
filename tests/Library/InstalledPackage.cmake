# Installs the build into a fresh prefix under the system's temporary folder, then builds a host
# program there against it, once through find_package(Vantrel) and once through pkg-config, and
# runs both and the installed tool. Run with cmake -P; BUILD_DIR, HOST_SOURCE_DIR, CXX,
# PUBLIC_HEADERS and VERSION come from the test's definition.
set(temp "$ENV{TMPDIR}")
if(NOT temp)
  set(temp /tmp)
endif()
string(RANDOM LENGTH 12 suffix)
set(work ${temp}/vantrel-install-${suffix})
set(prefix ${work}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${what} failed (${code}), files kept in ${work}:\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output what expected)
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${what} printed '${run_output}', expected '${expected}'")
  endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Only the exported headers are installed.
file(GLOB_RECURSE installed RELATIVE ${prefix}/include/vantrel ${prefix}/include/vantrel/*)
string(REPLACE "," ";" PUBLIC_HEADERS "${PUBLIC_HEADERS}")
list(SORT installed)
list(SORT PUBLIC_HEADERS)
if(NOT installed STREQUAL PUBLIC_HEADERS)
  message(FATAL_ERROR "installed headers '${installed}', expected '${PUBLIC_HEADERS}'")
endif()

# The library looks for its scene file checker in its own folder.
file(GLOB_RECURSE installed_library ${prefix}/libvantrel.so)
get_filename_component(library_dir "${installed_library}" DIRECTORY)
if(NOT EXISTS ${library_dir}/vantrel-scene-check)
  message(FATAL_ERROR "no vantrel-scene-check beside the installed library in '${library_dir}'")
endif()

run("installed tool" ${prefix}/bin/vantrel --version)
expect_output("installed tool" "vantrel ${VERSION}\n")

# The host's sources are copied out, so nothing of the source tree is within reach.
file(COPY ${HOST_SOURCE_DIR}/ DESTINATION ${work}/host)

run("configuring the host" ${CMAKE_COMMAND} -S ${work}/host -B ${work}/cmake-build
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run("building the host" ${CMAKE_COMMAND} --build ${work}/cmake-build)
run("host built with find_package" ${work}/cmake-build/vantrel_host)
expect_output("host built with find_package" "ok\n")

file(GLOB pc_file ${prefix}/*/pkgconfig/vantrel.pc ${prefix}/*/*/pkgconfig/vantrel.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
run("pkg-config" pkg-config --cflags --libs vantrel)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run("pkg-config libdir" pkg-config --variable=libdir vantrel)
string(STRIP "${run_output}" libdir)
run("building the host with pkg-config" ${CXX} -std=c++17 ${work}/host/Host.cpp ${flags} -Wl,-rpath,${libdir}
    -o ${work}/pkg-config-host)
run("host built with pkg-config" ${work}/pkg-config-host)
expect_output("host built with pkg-config" "ok\n")

file(REMOVE_RECURSE ${work})
