# Supervised end-to-end cases run a second time with ravlet under valgrind's
# memcheck: CTest entries memcheck.<Suite>.<case>, label memcheck, so
# `ctest --preset release -L memcheck` runs just these. Left out: tests that
# read the process title or the kernel state of the supervisor (its caught
# signals, the call it sleeps in), which valgrind changes, and the sanitizer
# build, which valgrind cannot run.
find_program(VALGRIND_PROGRAM valgrind)
if(VALGRIND_PROGRAM AND NOT RAVLET_SANITIZE)
    # A test program, then a GoogleTest filter of the cases it runs under
    # valgrind. A filter that selects nothing (a case renamed or removed)
    # fails the run instead of silently checking less.
    set(memcheck_cases
        e2e_smoke_test "Smoke.*"
        e2e_stop_test "Signals/Term.*"
        e2e_stop_test "Stop.TermDuringTheRestartDelayStartsNoNewChild"
        e2e_signals_test "Signals.HupReopensTheOutputFileUnderTheSamePath"
        e2e_supervision_test "Supervision/OutputMask.*"
        e2e_supervision_test "Supervision/ExecFailureAtARestart.*"
        e2e_supervision_test "Supervision.ChildThatEndsAtOnceIsReapedEveryTime"
        e2e_supervision_test "Supervision/WithoutOtherSinks.*"
        e2e_security_test "Umasks/CreatedModes.*"
        e2e_security_test "Security.*"
        e2e_start_failure_test "Cases/StartFailure.*user*"
    )
    set(memcheck_timeout 300)
    set(memcheck_logs ${CMAKE_CURRENT_BINARY_DIR}/memcheck-logs)
    # libc's final clean-up is left out: it clears environ, which would make
    # the copy of the environment the process title code keeps look lost.
    set(memcheck_wrapper
        "${VALGRIND_PROGRAM} --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --run-libc-freeres=no --trace-children=no -q --log-file=${memcheck_logs}/memcheck.%p")

    # Each case runs with the wrapper set; the logs of every ravlet process
    # are emptied before the first case and read after the last.
    set(logs_script ${CMAKE_CURRENT_LIST_DIR}/valgrind_logs.sh)
    add_test(NAME memcheck.logs_emptied COMMAND bash ${logs_script} empty ${memcheck_logs})
    add_test(NAME memcheck.logs_clean COMMAND bash ${logs_script} check ${memcheck_logs})
    set_tests_properties(memcheck.logs_emptied PROPERTIES
        LABELS memcheck TIMEOUT 60 FIXTURES_SETUP memcheck_logs)
    set_tests_properties(memcheck.logs_clean PROPERTIES
        LABELS memcheck TIMEOUT 60 FIXTURES_CLEANUP memcheck_logs)

    # The cases are known only once the programs are built, so their
    # properties and the check that each filter selects something are set
    # when CTest reads the list (after the discovered cases, hence last).
    set(selection_script ${CMAKE_CURRENT_BINARY_DIR}/memcheck_selection.cmake)
    set(selection "")
    set(index 0)
    while(memcheck_cases)
        list(POP_FRONT memcheck_cases target filter)
        if(NOT TARGET ${target})
            message(FATAL_ERROR "memcheck: there is no test program ${target}")
        endif()
        math(EXPR index "${index} + 1")
        gtest_discover_tests(${target}
            TEST_PREFIX memcheck.
            TEST_FILTER ${filter}
            NO_PRETTY_VALUES
            TEST_LIST memcheck_selected_${index}
            DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS memcheck TIMEOUT ${memcheck_timeout}
                       FIXTURES_REQUIRED memcheck_logs)
        string(APPEND selection
               "ravlet_memcheck_selected(memcheck_selected_${index} ${index} [==[${target}]==] [==[${filter}]==])\n")
    endwhile()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/selection.cmake.in ${selection_script} @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${selection_script})
endif()
