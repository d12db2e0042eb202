# Driver code is kernel-style C++: no exceptions, no RTTI, no standard library beyond fixed-width
# integer and size types, and no floating point (-mgeneral-regs-only makes any float an error).
set(CV_DRIVER_FOLDERS dsp Source/common/adaptive_acx diagnostics circuits driver)
set(CV_DRIVER_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -mgeneral-regs-only -nostdinc++
    -Wall -Wextra -Wconversion -Wshadow -Wsign-conversion -Werror -Wno-missing-field-initializers)

# Sources of one driver folder (globbed so that files can be added without touching this file).
function(cv_driver_sources out folder)
  file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(cv_apply_driver_options target index)
  target_compile_options(${target} PRIVATE ${CV_DRIVER_COMPILE_OPTIONS})
  target_compile_definitions(${target} PUBLIC CV_BUILD_INDEX=${index})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR})
endfunction()

# For each identity: an object library per driver folder, one static library of all of them
# (unit tests link it), and one loadable module exporting only CvModuleEntry.
function(cv_add_driver_builds)
  foreach(identity A B)
    if(identity STREQUAL "A")
      set(index 0)
    else()
      set(index 1)
    endif()
    set(objects)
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
    endforeach()
    add_library(CorvaneLine${identity}_static STATIC ${objects})
    target_include_directories(CorvaneLine${identity}_static PUBLIC ${PROJECT_SOURCE_DIR}/platform/include
                                                                    ${PROJECT_SOURCE_DIR})
    target_compile_definitions(CorvaneLine${identity}_static PUBLIC CV_BUILD_INDEX=${index})
    add_library(CorvaneLine${identity} MODULE ${objects})
    set_target_properties(CorvaneLine${identity} PROPERTIES PREFIX "" OUTPUT_NAME CorvaneLine${identity})
    target_link_options(CorvaneLine${identity} PRIVATE
                        -Wl,--version-script=${PROJECT_SOURCE_DIR}/platform/stub/driver_exports.map
                        -Wl,--no-undefined)
    # The trace format description travels with the module it describes, and is written again
    # whenever the catalogue, the identities or the generator change.
    set_target_properties(CorvaneLine${identity} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    set(description ${CMAKE_BINARY_DIR}/CorvaneLine${identity}.tracefmt.json)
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
    install(FILES ${description}
            DESTINATION lib/corvaneline)
  endforeach()
endfunction()
