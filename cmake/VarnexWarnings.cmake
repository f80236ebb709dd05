# Flags for code we write; third-party headers come in as system includes and stay quiet.
add_library(varnex_flags INTERFACE)
target_compile_options(varnex_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(VARNEX_WERROR)
  target_compile_options(varnex_flags INTERFACE -Werror)
endif()
if(VARNEX_UNITY)
  # In a batch every file but the batch's own is an included one, so GCC would warn about any member whose
  # type lives in a file's anonymous namespace, as it does for headers.
  target_compile_options(varnex_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
if(VARNEX_LINKER)
  target_link_options(varnex_flags INTERFACE -fuse-ld=${VARNEX_LINKER})
endif()
if(VARNEX_SANITIZE)
  target_compile_options(varnex_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                -fno-omit-frame-pointer)
  target_link_options(varnex_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VARNEX_FUZZ)
  # libFuzzer needs clang. Debian's clang 16 implements conditionally trivial special members, which
  # libstdc++ 12's <expected> needs, but still reports the older concepts level that hides <expected>;
  # raising the macro exposes it (clang 14 lacks the feature altogether).
  target_compile_options(varnex_flags INTERFACE -Wno-macro-redefined -Wno-builtin-macro-redefined
                                                -D__cpp_concepts=202002L)
  target_compile_options(varnex_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(varnex_flags INTERFACE -fsanitize=address,undefined)
endif()

# varnex_add_layer(<name> [FOLDERS <subfolders...>] [DEPS <targets...>]): the library `varnex_<name>` of
# every source file in src/<name>/ (and the listed subfolders), using DEPS in its interface. A folder with
# no source file yet is an interface library, so a layer can exist before its first file. Its fake/
# subfolder never belongs to it: see varnex_add_fakes.
function(varnex_add_layer name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(folder ${ARG_FOLDERS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(compiled)
    add_library(varnex_${name} ${sources})
    target_include_directories(varnex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(varnex_${name} PUBLIC ${ARG_DEPS} PRIVATE varnex_flags)
  else()
    add_library(varnex_${name} INTERFACE ${sources})
    target_include_directories(varnex_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(varnex_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# varnex_add_fakes(<name>): the test-only library `varnex_<name>_fake` of src/<name>/fake/, linked by
# tests and test peers, never by the program.
function(varnex_add_fakes name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fake/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fake/*.h)
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(compiled)
    add_library(varnex_${name}_fake ${sources})
    target_link_libraries(varnex_${name}_fake PUBLIC varnex_${name} PRIVATE varnex_flags)
  else()
    add_library(varnex_${name}_fake INTERFACE ${sources})
    target_link_libraries(varnex_${name}_fake INTERFACE varnex_${name})
  endif()
endfunction()

# varnex_unity_leave_out(<directory>): in a batched build, files that include Xlib, Avahi, GIO or
# libsecret stay out of the batches of every target below <directory>. Xlib defines macros such as Bool,
# Status and None that would break the Qt and GStreamer headers of the files after them in a batch;
# Avahi's error header shares its include guard with PulseAudio's; GIO's headers have members named
# "signals", which Qt defines as a macro.
function(varnex_unity_leave_out directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(NOT source MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
      if(NOT EXISTS ${source})
        continue()
      endif()
      file(STRINGS ${source} clash REGEX "#include (<X11/|<avahi-|<gio/|<libsecret/|\"[^\"]*(x11|randr)[^\"]*\\.h\")")
      if(clash)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    varnex_unity_leave_out(${subdirectory})
  endforeach()
endfunction()
