# nerix_add_test(NAME SOURCES a_test.cc ... LIBS target ...)
# One gtest binary; every test case becomes its own ctest entry so ctest -j
# spreads them across cores.
if(NERIX_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

function(nerix_add_test name)
    if(NOT NERIX_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
endfunction()

# nerix_add_tests_in(PREFIX LIBS target ...)
# One test binary per *_test.cc file in the calling folder, named
# PREFIX_<file stem>, so a folder's tests build and fail independently.
function(nerix_add_tests_in prefix)
    if(NOT NERIX_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    foreach(test ${tests})
        get_filename_component(stem ${test} NAME_WE)
        nerix_add_test(${prefix}_${stem} SOURCES ${test} LIBS ${T_LIBS})
    endforeach()
endfunction()

# nerix_library_sources(VAR): the non-test *.cc files of the calling folder.
function(nerix_library_sources var)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
    set(${var} ${srcs} PARENT_SCOPE)
endfunction()
