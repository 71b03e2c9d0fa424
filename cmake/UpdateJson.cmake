# The JSON library: Debian's header-only nlohmann-json3-dev, as the target
# nlohmann_json::nlohmann_json.
#
# Host builds use the package's own CMake configuration. The armhf cross
# build searches only the target's directories, and the package (which has
# no architecture) lives in the host's /usr/include and /usr/share/cmake: the
# header is found there explicitly, and the target sees it through a folder
# of the build tree that holds nothing but a link to the library's headers,
# so that no other host header can reach the target's compilation.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3 REQUIRED)
  return()
endif()

find_path(UPDATE_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT UPDATE_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found (install nlohmann-json3-dev)")
endif()
file(STRINGS ${UPDATE_JSON_INCLUDE_DIR}/nlohmann/json.hpp update_json_major
     REGEX "^#define NLOHMANN_JSON_VERSION_MAJOR [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" update_json_major "${update_json_major}")
if(NOT update_json_major EQUAL 3)
  message(FATAL_ERROR "nlohmann_json 3 is needed, ${UPDATE_JSON_INCLUDE_DIR} has "
                      "'${update_json_major}'")
endif()

set(update_json_only ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${update_json_only})
file(CREATE_LINK ${UPDATE_JSON_INCLUDE_DIR}/nlohmann ${update_json_only}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${update_json_only})
