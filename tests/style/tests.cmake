# Every C++ source follows .clang-format, checked with the real tool.
find_program(CLANG_FORMAT_PROGRAM clang-format)
if(CLANG_FORMAT_PROGRAM)
    file(GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
         ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
         ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.h)
    add_test(NAME style.clang_format
             COMMAND ${CLANG_FORMAT_PROGRAM} --dry-run --Werror ${formatted_sources}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(style.clang_format PROPERTIES LABELS style TIMEOUT 120)
endif()
