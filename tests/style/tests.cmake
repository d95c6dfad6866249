# The lint checks, with the real tools. A missing tool makes its check fail
# rather than vanish (tools/install-test-deps.sh installs them all).

# A check whose tool is missing is an entry that fails and says so.
function(ravlet_missing_tool name program)
    add_test(NAME ${name} COMMAND bash -c
        "echo '${program} is missing: tools/install-test-deps.sh installs it' >&2; exit 1")
    set_tests_properties(${name} PROPERTIES LABELS style TIMEOUT 60)
endfunction()

find_program(CLANG_FORMAT_PROGRAM clang-format)

# Every C++ source follows .clang-format.
if(CLANG_FORMAT_PROGRAM)
    file(GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
         ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
         ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.h)
    add_test(NAME style.clang_format
             COMMAND ${CLANG_FORMAT_PROGRAM} --dry-run --Werror ${formatted_sources}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(style.clang_format PROPERTIES LABELS style TIMEOUT 120)
else()
    ravlet_missing_tool(style.clang_format clang-format)
endif()
