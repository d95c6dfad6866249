# The lint checks, each with the real tool: clang-format, clang-tidy,
# shellcheck, and the project's own whitespace and pipe rules. A missing
# tool makes its check fail rather than vanish (tools/install-test-deps.sh
# installs them all). The sources are the same in every build, so they are
# checked once, in the build without sanitizers, by their own test preset
# (ctest --preset lint): clang-tidy takes minutes of processor time over the
# test sources, and the test command runs them beside the fuzzers.
if(RAVLET_SANITIZE)
    return()
endif()
set(style_dir ${CMAKE_CURRENT_SOURCE_DIR}/style)

# A check whose tool is missing is an entry that fails and says so.
function(ravlet_missing_tool name program)
    add_test(NAME ${name} COMMAND bash -c
        "echo '${program} is missing: tools/install-test-deps.sh installs it' >&2; exit 1")
    set_tests_properties(${name} PROPERTIES LABELS style TIMEOUT 60)
endfunction()

find_program(CLANG_FORMAT_PROGRAM clang-format)
find_program(CLANG_TIDY_PROGRAM clang-tidy)
find_program(SHELLCHECK_PROGRAM shellcheck)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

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

# .clang-tidy's checks over the sources this build compiles, one entry per
# part, so that a finding names its part. The test sources pull in
# GoogleTest and take most of the time: they are spread over a few
# processes, which CTest is told of: eight in all, and the lint preset's
# ten jobs leave two for the quick checks.
function(ravlet_tidy_part part pattern jobs)
    set(name style.clang_tidy.${part})
    if(NOT CLANG_TIDY_PROGRAM)
        ravlet_missing_tool(${name} clang-tidy)
        return()
    endif()
    add_test(NAME ${name}
             COMMAND ${Python3_EXECUTABLE} ${style_dir}/clang_tidy.py ${CLANG_TIDY_PROGRAM}
                     ${CMAKE_BINARY_DIR} ${jobs} ${pattern})
    # The long ones start first (COST), the quick ones fill in around them.
    set_tests_properties(${name} PROPERTIES LABELS style TIMEOUT 300 PROCESSORS ${jobs}
                                            COST ${jobs}0)
endfunction()
ravlet_tidy_part(src_cli "/src/cli/" 1)
ravlet_tidy_part(src_platform "/src/platform/" 1)
ravlet_tidy_part(src_relay "/src/relay/" 1)
ravlet_tidy_part(src_supervisor "/src/supervisor/" 1)
ravlet_tidy_part(src_main "/src/main[.]cpp$" 1)
ravlet_tidy_part(tests_unit "/tests/unit/" 3)
ravlet_tidy_part(tests_e2e "/tests/e2e/" 3)
ravlet_tidy_part(tests_other "/(tests/(helpers|perf|stress)|bench)/" 2)

# Every shell script, through shellcheck.
if(SHELLCHECK_PROGRAM)
    add_test(NAME style.shellcheck
             COMMAND bash ${style_dir}/shellcheck.sh ${SHELLCHECK_PROGRAM} ${PROJECT_SOURCE_DIR})
    set_tests_properties(style.shellcheck PROPERTIES LABELS style TIMEOUT 120)
else()
    ravlet_missing_tool(style.shellcheck shellcheck)
endif()

# No trailing blanks, a newline at the end; no output piped into grep -q.
add_test(NAME style.whitespace
         COMMAND ${Python3_EXECUTABLE} ${style_dir}/whitespace.py ${PROJECT_SOURCE_DIR})
add_test(NAME style.grep_q_pipes
         COMMAND ${Python3_EXECUTABLE} ${style_dir}/grep_q_pipes.py ${PROJECT_SOURCE_DIR})
set_tests_properties(style.whitespace style.grep_q_pipes PROPERTIES LABELS style TIMEOUT 60)
