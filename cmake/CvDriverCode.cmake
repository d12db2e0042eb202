# Driver code is kernel-style C++: no exceptions, no RTTI, no standard library beyond fixed-width
# integer and size types, and no floating point (-mgeneral-regs-only makes any float an error).
# -fshort-wchar gives the driver the platform's 16-bit wchar_t (see WCHAR in ntddk.h).
set(CV_DRIVER_FOLDERS dsp Source/common/adaptive_acx diagnostics circuits driver)
set(CV_DRIVER_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -mgeneral-regs-only -nostdinc++ -fshort-wchar
    -Wall -Wextra -Wconversion -Wshadow -Wsign-conversion -Werror -Wno-missing-field-initializers)

# Vector kernel files are the one exception: a driver file named *_sse41.cpp is built with SSE4.1
# integer instructions allowed and without -mgeneral-regs-only. Only the filter kernels in dsp/
# are such files, and the driver runs them only on a processor that reports the instruction set.
# scripts/check_driver_objects.sh (a CTest test) proves from the object files that no driver code, these included,
# contains a floating-point instruction.
set(CV_DRIVER_VECTOR_COMPILE_OPTIONS ${CV_DRIVER_COMPILE_OPTIONS})
list(REMOVE_ITEM CV_DRIVER_VECTOR_COMPILE_OPTIONS -mgeneral-regs-only)
set(CV_VECTOR_KERNEL_SUFFIXES _sse41 _avx2)
set(CV_VECTOR_KERNEL_FLAGS_sse41 -msse4.1)
set(CV_VECTOR_KERNEL_FLAGS_avx2 -mavx2)

# Every driver file, headers included: the folders of both builds and the build identities, and
# with STUB also the loader stub linked into each module. Portability and platform-header tests
# compile all of them.
function(cv_list_driver_files out)
  set(folders builds ${CV_DRIVER_FOLDERS})
  if("STUB" IN_LIST ARGN)
    list(APPEND folders platform/stub)
  endif()
  set(files_found)
  foreach(folder ${folders})
    file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    list(APPEND files_found ${files})
  endforeach()
  list(SORT files_found)
  set(${out} ${files_found} PARENT_SCOPE)
endfunction()

# Sources of one driver folder (globbed so that files can be added without touching this file),
# vector kernel files excepted.
function(cv_driver_sources out folder)
  file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  foreach(suffix ${CV_VECTOR_KERNEL_SUFFIXES})
    list(FILTER files EXCLUDE REGEX "${suffix}\\.cpp$")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# One object library per vector kernel file of a folder, named <prefix>_<file stem>, with the
# driver's options except -mgeneral-regs-only and with the file's own instruction set. Appends
# their $<TARGET_OBJECTS:...> to the list named by out. Extra arguments are further compile options.
function(cv_add_vector_kernel_objects out prefix folder index)
  set(objects ${${out}})
  foreach(suffix ${CV_VECTOR_KERNEL_SUFFIXES})
    file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*${suffix}.cpp)
    string(SUBSTRING ${suffix} 1 -1 isa)
    foreach(file ${files})
      get_filename_component(stem ${file} NAME_WE)
      set(name ${prefix}_${stem})
      add_library(${name} OBJECT ${file})
      target_compile_options(${name} PRIVATE ${CV_DRIVER_VECTOR_COMPILE_OPTIONS} ${CV_VECTOR_KERNEL_FLAGS_${isa}}
                                             ${ARGN})
      target_compile_definitions(${name} PUBLIC CV_BUILD_INDEX=${index} CV_WITH_AVX2_KERNELS=1)
      target_include_directories(${name} PUBLIC ${CV_DRIVER_INCLUDE_DIRS})
      list(APPEND objects $<TARGET_OBJECTS:${name}>)
    endforeach()
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# The trace preprocessor's stand-in. With the kit, the preprocessor writes <source>.tmh for every
# driver source; here each one is a single line that includes platform/wpp/cv_wpp_km.h, which
# expands the same macros into calls on the simulation. Written at configure time, for every
# driver source, whether or not it traces (as the kit's preprocessor does).
# The driver's version as DriverVer gives it (w.x.y.z).
set(CV_DRIVER_VERSION ${PROJECT_VERSION}.0)

set(CV_WPP_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/wpp)
set(CV_DRIVER_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}
                           ${PROJECT_SOURCE_DIR}/platform/wpp ${CV_WPP_GENERATED_DIR})
function(cv_write_trace_headers)
  foreach(folder ${CV_DRIVER_FOLDERS})
    file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    foreach(file ${files})
      get_filename_component(stem ${file} NAME_WE)
      file(CONFIGURE OUTPUT ${CV_WPP_GENERATED_DIR}/${stem}.tmh
           CONTENT "// Written by the build in place of the trace preprocessor (see platform/wpp).\n#include <cv_wpp_km.h>\n")
    endforeach()
  endforeach()
endfunction()

function(cv_apply_driver_options target index)
  target_compile_options(${target} PRIVATE ${CV_DRIVER_COMPILE_OPTIONS})
  target_compile_definitions(${target} PUBLIC CV_BUILD_INDEX=${index} CV_WITH_AVX2_KERNELS=1)
  target_include_directories(${target} PUBLIC ${CV_DRIVER_INCLUDE_DIRS})
endfunction()

# For each identity: an object library per driver folder, one static library of all of them
# (unit tests link it), and one loadable module exporting only CvModuleEntry.
function(cv_add_driver_builds)
  cv_write_trace_headers()
  foreach(identity A B)
    if(identity STREQUAL "A")
      set(index 0)
    else()
      set(index 1)
    endif()
    set(objects)
    set(listed)
    foreach(folder stub ${CV_DRIVER_FOLDERS})
      if(folder STREQUAL "stub")
        set(srcs ${PROJECT_SOURCE_DIR}/platform/stub/cv_loader_stub.cpp)
        set(name cv_stub_${identity})
      else()
        cv_driver_sources(srcs ${folder})
        string(REPLACE "/" "_" flat ${folder})
        set(name cv_${flat}_${identity})
      endif()
      if(folder STREQUAL "dsp")
        list(APPEND srcs ${CV_GENERATED_COEFFICIENTS})
      endif()
      if(srcs)
        add_library(${name} OBJECT ${srcs})
        cv_apply_driver_options(${name} ${index})
        target_compile_options(${name} PRIVATE -fvisibility=hidden)
        if(folder STREQUAL "dsp")
          add_dependencies(${name} cv_coefficient_tables)
          target_include_directories(${name} PRIVATE ${CV_GENERATED_DIR})
        endif()
        list(APPEND objects $<TARGET_OBJECTS:${name}>)
      endif()
      if(NOT folder STREQUAL "stub")
        list(APPEND listed ${srcs})
        foreach(suffix ${CV_VECTOR_KERNEL_SUFFIXES})
          file(GLOB vector_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*${suffix}.cpp)
          list(APPEND listed ${vector_files})
        endforeach()
        # Tests that link one folder's objects find its vector kernels in <name>_VECTOR_OBJECTS.
        set(vector_objects)
        set(vector_options -fvisibility=hidden)
        if(CV_FUZZ)
          # The kernels' comparisons are unrolled loop counters against template constants: their
          # operands tell libFuzzer nothing an input can steer, and recording them cost a quarter of
          # fuzz_stream_calls' time. Edge coverage stays.
          list(APPEND vector_options -fno-sanitize-coverage=trace-cmp)
          # Nor are they address-checked there: checking every access to their unrolled lane
          # arrays cost an eighth of the stream-call fuzzer's time, while what they read lies in
          # special-pool blocks (guarded by the simulation, not the address sanitizer) and the
          # constant tap tables. The asan build runs them checked.
          list(APPEND vector_options -fno-sanitize=address)
        endif()
        cv_add_vector_kernel_objects(vector_objects ${name} ${folder} ${index} ${vector_options})
        set_property(GLOBAL PROPERTY ${name}_VECTOR_OBJECTS ${vector_objects})
        list(APPEND objects ${vector_objects})
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY CV_DRIVER_OBJECT_FILES ${objects})
    # The driver's own source files of this build (the loader stub aside, which the kit replaces),
    # relative to the source tree, for the check of the kit's project files (tests/packaging).
    list(TRANSFORM listed REPLACE "^${CV_GENERATED_DIR}/" "<generated>/")
    list(TRANSFORM listed REPLACE "^${PROJECT_SOURCE_DIR}/" "")
    list(SORT listed)
    list(JOIN listed "\n" listed)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/driver_files/CorvaneLine${identity}.txt CONTENT "${listed}\n")
    add_library(CorvaneLine${identity}_static STATIC ${objects})
    target_include_directories(CorvaneLine${identity}_static PUBLIC ${CV_DRIVER_INCLUDE_DIRS})
    target_compile_definitions(CorvaneLine${identity}_static PUBLIC CV_BUILD_INDEX=${index} CV_WITH_AVX2_KERNELS=1)
    # The module lands in a driver package folder beside its installation file, as on the
    # platform: the simulated PnP manager installs it from there by hardware id.
    set(package_dir ${CMAKE_BINARY_DIR}/packages/CorvaneLine${identity})
    set(inf_source ${PROJECT_SOURCE_DIR}/packaging/CorvaneLine${identity}.inf)
    file(MAKE_DIRECTORY ${package_dir})
    # The packaged file carries DriverVer stamped with the build date and the project's version.
    add_custom_command(OUTPUT ${package_dir}/CorvaneLine${identity}.inf
                       COMMAND ${CMAKE_COMMAND} -DSOURCE=${inf_source} -DOUTPUT=${package_dir}/CorvaneLine${identity}.inf
                               -DVERSION=${CV_DRIVER_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/StampInf.cmake
                       DEPENDS ${inf_source} ${PROJECT_SOURCE_DIR}/cmake/StampInf.cmake)
    add_custom_target(CorvaneLine${identity}_inf DEPENDS ${package_dir}/CorvaneLine${identity}.inf)
    add_library(CorvaneLine${identity} MODULE ${objects})
    add_dependencies(CorvaneLine${identity} CorvaneLine${identity}_inf)
    set_target_properties(CorvaneLine${identity} PROPERTIES PREFIX "" SUFFIX ".sys" OUTPUT_NAME CorvaneLine${identity}
                                                            LIBRARY_OUTPUT_DIRECTORY ${package_dir})
    target_link_options(CorvaneLine${identity} PRIVATE
                        -Wl,--version-script=${PROJECT_SOURCE_DIR}/platform/stub/driver_exports.map)
    # clang links the sanitizer and coverage runtimes into executables only; in the fuzz build a
    # module's references to them are resolved by the program that loads it.
    if(NOT CV_FUZZ)
      target_link_options(CorvaneLine${identity} PRIVATE -Wl,--no-undefined)
    endif()
    # The trace format description travels with the module it describes, in its driver package,
    # and is written again whenever the catalogue, the identities or the generator change.
    set(description ${package_dir}/CorvaneLine${identity}.tracefmt.json)
    add_custom_command(
      OUTPUT ${description}
      COMMAND cv_traceformat CorvaneLine${identity} ${description}
      DEPENDS cv_traceformat ${PROJECT_SOURCE_DIR}/diagnostics/trace_catalogue_list.h
              ${PROJECT_SOURCE_DIR}/builds/build_identity.h
      COMMENT "Writing the trace format description of CorvaneLine${identity}"
      VERBATIM)
    add_custom_target(CorvaneLine${identity}_tracefmt ALL DEPENDS ${description})
    add_dependencies(CorvaneLine${identity} CorvaneLine${identity}_tracefmt)
    install(TARGETS CorvaneLine${identity} LIBRARY DESTINATION lib/corvaneline)
    install(FILES ${description} DESTINATION lib/corvaneline)
  endforeach()
endfunction()
