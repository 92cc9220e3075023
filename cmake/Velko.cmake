# Shared build settings and helpers for every module.

add_library(velko_options INTERFACE)
target_include_directories(velko_options INTERFACE ${PROJECT_SOURCE_DIR})
# Partly filled designated initializers are the idiom for option structs here.
target_compile_options(velko_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# Off by default so that a developer's build stays usable with a newer
# compiler's new warnings; scripts/test turns it on, so CI fails on one.
# Third-party headers come in as system headers and never warn.
if(VELKO_WERROR)
  target_compile_options(velko_options INTERFACE -Werror)
endif()
# Asio looks for coroutines in libc++'s experimental header when the compiler
# is clang; clang runs them on libstdc++'s <coroutine>, which is what every
# build here uses.
target_compile_definitions(velko_options INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
# One Asio configuration for every object: its templates are instantiated in
# many of them, and the deprecated handler hooks change how each operation is
# allocated, so an executable that mixed the two would break the one
# definition rule (a sanitizer build saw operations placed at a null address).
target_compile_definitions(velko_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(VELKO_RELEASE)
  target_compile_definitions(velko_options INTERFACE VELKO_RELEASE=1)
endif()

# A static library here only gathers objects that the build keeps anyway:
# thin archives point at those objects instead of copying them, which saves
# a sanitizer build several gigabytes of disk. Nothing installs an archive.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Fuzz targets always run under both sanitizers.
if(VELKO_FUZZ)
  set(VELKO_SANITIZE ON)
endif()
if(VELKO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # clang 14's check of indirect call types cannot lay out coroutine frames
  # ("cannot represent a difference across sections"); GCC has no such check.
  add_compile_options($<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
endif()

# The fuzz targets' coverage instrumentation goes into every object, so one
# tree can build the fuzz targets beside the tests (scripts/test does): the
# other executables link no fuzzer, and the sanitizer runtime answers the
# instrumentation's calls.
if(VELKO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELKO_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzzers)
endif()

# The modules whose tests bring up the helper, its jobs or the app end to end.
set(VELKO_SLOW_SUITES Morvik SentrelKit kestrow_agent kestrow)

# velko_module_tests(<target> [LIBS lib...])
# One GoogleTest executable per module from <module>/tests/*.cpp, each test
# case discovered as its own CTest test so they run in parallel.
function(velko_module_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VELKO_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target}_tests ${sources})
  target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_LIBS} velko_options GTest::gmock GTest::gtest_main)
  # The suites with the end-to-end cases start first, so that the longest
  # cases do not begin at the end of a parallel run (CTest orders by COST
  # until a run of its own has measured each test).
  set(cost 0)
  if(target IN_LIST VELKO_SLOW_SUITES)
    set(cost 100)
  endif()
  gtest_discover_tests(${target}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    # One variable per property: the discovery writes each list element as
    # an argument of its own, so a second one in ENVIRONMENT would be read
    # as a property name and swallow the properties after it.
    PROPERTIES ENVIRONMENT "VELKO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "VELKO_BUILD_DIR=set:${PROJECT_BINARY_DIR}" COST ${cost})
endfunction()

# velko_module_benchmarks(<target> [LIBS lib...])
# One Google Benchmark executable per module from <module>/benchmarks/*.cpp.
# Benchmarks are built with the project but never decide CI's pass or fail.
function(velko_module_benchmarks target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VELKO_BENCHMARKS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target}_bench ${sources})
  target_link_libraries(${target}_bench PRIVATE ${target} ${ARG_LIBS} velko_options benchmark::benchmark_main)
endfunction()

# velko_module_fuzzers(<target> [LIBS lib...])
# One libFuzzer executable per <module>/fuzz/*.cpp, built only with VELKO_FUZZ.
function(velko_module_fuzzers target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VELKO_FUZZ)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${target} ${ARG_LIBS} velko_options)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz_${name})
  endforeach()
endfunction()

# velko_module(<target> [LIBS lib...] [PUBLIC_LIBS lib...])
# A static library from every .cpp/.c beside the module's CMakeLists.txt
# (tests, benchmarks and fuzz folders excluded), with its tests, benchmarks
# and fuzzers. Globbing keeps the module file stable as sources are added.
function(velko_module target)
  cmake_parse_arguments(ARG "" "" "LIBS;PUBLIC_LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    message(STATUS "${target}: no sources yet")
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC velko_options ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_LIBS})
  velko_module_tests(${target} LIBS ${ARG_TEST_LIBS})
  velko_module_benchmarks(${target} LIBS ${ARG_TEST_LIBS})
  velko_module_fuzzers(${target} LIBS ${ARG_TEST_LIBS})
endfunction()

# The maker's support chat: the app opens this link, the page shows its handle and a QR
# code of the same link. One setting for all three, so they never disagree.
set(VELKO_SUPPORT_CHAT_URL "https://t.me/velkovpn_support_bot" CACHE STRING "Support chat link")
set(VELKO_SUPPORT_CHAT_HANDLE "@velkovpn_support_bot" CACHE STRING "Support chat handle")

# The two origins the page may fetch from (its content-security policy's connect-src):
# the VPN control service and the page's analytics ingestion service.
set(VELKO_PAGE_SERVICE_ORIGIN "https://api.velkovpn.com" CACHE STRING "VPN control service origin the page may reach")
set(VELKO_PAGE_ANALYTICS_ORIGIN "https://insights.velkovpn.com" CACHE STRING "Page analytics ingestion origin")
set(VELKO_PAGE_WEBSITE_ORIGIN "https://www.velkovpn.com" CACHE STRING "The maker's web site, for the pages the page opens")
