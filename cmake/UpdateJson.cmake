# The JSON library: Debian's header-only nlohmann-json3-dev, as the target
# nlohmann_json::nlohmann_json.
#
# Host builds find it as any package. The armhf cross build searches only the
# target's directories, and this package, which has no architecture, lives in
# the host's /usr/share/cmake and /usr/include: its configuration is read
# from there explicitly, and the target then sees the headers through a
# folder of the build tree that holds nothing but a link to them, so that no
# other host header can reach the target's compilation.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3 REQUIRED)
  return()
endif()

find_package(nlohmann_json 3 REQUIRED CONFIG NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
             PATHS /usr/share/cmake/nlohmann_json)
get_target_property(update_json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_path(UPDATE_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS ${update_json_dirs}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT UPDATE_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp is not in ${update_json_dirs}")
endif()
set(update_json_only ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${update_json_only})
file(CREATE_LINK ${UPDATE_JSON_INCLUDE_DIR}/nlohmann ${update_json_only}/nlohmann SYMBOLIC)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${update_json_only})
# GCC for 32-bit ARM notes, at each use of the library's maps, that the way
# such arguments are passed changed in GCC 7.1: nothing here mixes code from
# compilers that old.
set_property(TARGET nlohmann_json::nlohmann_json APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
             -Wno-psabi)
