# The one recipe for kyi.so, used by every build of the module's sources: the shipped
# module, the test build that reads its filter configuration file from the build tree,
# and the fuzz build. Included by the top-level CMakeLists.txt and by fuzz/CMakeLists.txt.
#
#   kyi_add_module(<name> SHARED|STATIC LUA <target> ENGINE <target>
#                  [OUTPUT_DIR <dir>] [DEFINITIONS <def>...] [COMPILE_OPTIONS <opt>...])
#
# SHARED makes kyi.so in OUTPUT_DIR: no soname, run path $ORIGIN, only the three exports
# of src/kyi.map, the C++ runtime kept out (-static-libgcc, no libstdc++ call is made),
# --no-undefined where the Lua library is linked (LUA is the target that brings the Lua
# headers and, for 5.2, the library). With tests enabled outside the sanitizer build, the
# binary rules of tests/tools/binary_rules.sh are checked on it as the test
# binary_rules_<name>. STATIC makes a library of the same sources for harnesses that link
# the module in (ENGINE may then name no engine: "NONE").

get_filename_component(KYI_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(KYI_MODULE_SOURCES
  core.cpp aux.cpp config.cpp logs.cpp inet.cpp wrs.cpp tls.cpp stats.cpp udso.cpp
  scan.cpp blp.cpp)
list(TRANSFORM KYI_MODULE_SOURCES PREPEND ${KYI_SOURCE_ROOT}/src/)

function(kyi_add_module name kind)
  cmake_parse_arguments(M "" "LUA;ENGINE;OUTPUT_DIR" "DEFINITIONS;COMPILE_OPTIONS" ${ARGN})
  add_library(${name} ${kind} ${KYI_MODULE_SOURCES})
  target_include_directories(${name} PUBLIC ${KYI_SOURCE_ROOT}/include
                             PRIVATE ${KYI_SOURCE_ROOT}/src)
  target_link_libraries(${name} PUBLIC ${M_LUA})
  if(NOT M_ENGINE STREQUAL "NONE")
    target_link_libraries(${name} PRIVATE ${M_ENGINE})
  endif()
  if(M_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${M_DEFINITIONS})
  endif()
  if(M_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${M_COMPILE_OPTIONS})
  endif()
  if(NOT kind STREQUAL "SHARED")
    return()
  endif()
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  # Without the Lua library at link time the Lua API stays undefined until the
  # interpreter loads the module: --no-undefined holds only where the library is linked
  # (the binary rules check the other builds' undefined symbols).
  set(link -static-libgcc -Wl,--as-needed -Wl,--version-script=${KYI_SOURCE_ROOT}/src/kyi.map)
  if(KYI_LUA STREQUAL "5.2")
    list(APPEND link -Wl,--no-undefined)
  endif()
  target_link_options(${name} PRIVATE ${link})
  set_target_properties(${name} PROPERTIES
    PREFIX "" OUTPUT_NAME kyi NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIR}
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN"
    LINK_DEPENDS ${KYI_SOURCE_ROOT}/src/kyi.map)
  if(KYI_TESTS AND NOT KYI_SANITIZE)
    add_test(NAME binary_rules_${name}
      COMMAND bash ${KYI_SOURCE_ROOT}/tests/tools/binary_rules.sh
              $<TARGET_FILE:${name}> $<TARGET_FILE:${M_ENGINE}>
              ${KYI_SOURCE_ROOT}/include/kyi_engine.h ${KYI_LUA})
  endif()
endfunction()
