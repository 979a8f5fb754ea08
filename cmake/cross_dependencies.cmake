# Dependencies of the Windows cross build, which can't use the host's
# packages directly: the Linux headers under /usr/include must never reach
# the cross compiler, and the host's libraries are Linux objects.

# nlohmann-json is header-only: the build gets an include folder of its own
# that holds a copy of the `nlohmann` folder and nothing else.
set(NLOHMANN_JSON_HEADERS /usr/include/nlohmann CACHE PATH
    "The nlohmann folder of nlohmann-json's headers")
if(NOT EXISTS ${NLOHMANN_JSON_HEADERS}/json.hpp)
  message(FATAL_ERROR "nlohmann-json headers not found in ${NLOHMANN_JSON_HEADERS} "
                      "(Debian package nlohmann-json3-dev)")
endif()
set(cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(COPY ${NLOHMANN_JSON_HEADERS} DESTINATION ${cross_include})
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${cross_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest is built from its sources (Debian package googletest) with the
# cross compiler, before this project's warning flags are set.
if(BUILD_TESTING)
  set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest's source tree")
  if(NOT EXISTS ${GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${GOOGLETEST_SOURCE_DIR} "
                        "(Debian package googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own build names its targets GTest::gtest and
  # GTest::gtest_main, as the installed package does.
endif()
