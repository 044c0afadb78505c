# The window front end's libraries, the page's files embedded at build time, and the test build of the
# program that WebKitWebDriver may drive. Included by apps/desktop/CMakeLists.txt after the core's targets.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(taliven_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed/embed_assets.cpp)
target_link_libraries(taliven_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# The page build (npm run build in web/) writes here; until it exists a stand-in page is embedded.
set(TALIVEN_PAGE_DIST ${PROJECT_SOURCE_DIR}/web/dist)
file(GLOB_RECURSE TALIVEN_PAGE_FILES CONFIGURE_DEPENDS ${TALIVEN_PAGE_DIST}/*)
set(TALIVEN_EMBEDDED_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${TALIVEN_EMBEDDED_SOURCE}
  COMMAND taliven_embed_assets ${TALIVEN_PAGE_DIST} ${TALIVEN_EMBEDDED_SOURCE}
  DEPENDS taliven_embed_assets ${TALIVEN_PAGE_FILES}
  COMMENT "Embedding the page's files"
  VERBATIM)
target_sources(taliven_core PRIVATE ${TALIVEN_EMBEDDED_SOURCE})
target_link_libraries(taliven_core PUBLIC PkgConfig::BROTLI)

# The window front end: a module beside the program, loaded when a window opens. It links GTK and WebKitGTK
# and leaves the core's symbols to the program that loads it.
file(GLOB TALIVEN_WINDOW_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/shell/gtk/*.cpp)
add_library(taliven_window MODULE ${TALIVEN_WINDOW_SOURCES})
set_target_properties(taliven_window PROPERTIES PREFIX "" OUTPUT_NAME "taliven-window"
                      LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:taliven>)
target_include_directories(taliven_window PRIVATE $<TARGET_PROPERTY:taliven_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(taliven_window PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SOUP OpenSSL::Crypto
                      nlohmann_json::nlohmann_json)
add_dependencies(taliven taliven_window)
install(TARGETS taliven RUNTIME DESTINATION bin)
install(TARGETS taliven_window LIBRARY DESTINATION bin)

# The program as tests run it: the same window with WebDriver automation allowed and a hook that emits an
# event. Its source ends in .cc so the test glob (tests/*.cpp) leaves it out of the unit-test binary.
if(TARGET taliven_core_tests)
  add_executable(taliven_window_harness ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform/shell/window_harness_main.cc)
  taliven_program(taliven_window_harness)
  target_link_libraries(taliven_window_harness PRIVATE taliven_test_support)
  add_dependencies(taliven_window_harness taliven_window)
  add_dependencies(taliven_core_tests taliven_window_harness)
  target_compile_definitions(taliven_core_tests PRIVATE
    TALIVEN_WINDOW_HARNESS_PATH="$<TARGET_FILE:taliven_window_harness>")
endif()
