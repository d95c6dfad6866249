# Supervised end-to-end cases with ravlet under valgrind's memcheck. Left out:
# tests that read the process title or the kernel state of the supervisor
# (its caught signals, the call it sleeps in),
# which valgrind changes, and the sanitizer build, which valgrind cannot run.
find_program(VALGRIND_PROGRAM valgrind)
if(VALGRIND_PROGRAM AND NOT RAVLET_SANITIZE)
    set(memcheck_cases
        e2e_smoke_test "Smoke.*"
        e2e_signals_test "Signals.TermEndsTheSupervisorAndReachesTheChildOnce:Signals.TermDuringTheRestartDelayStartsNoNewChild:Signals.HupReopensTheOutputFileUnderTheSamePath"
        e2e_supervision_test "Supervision.OutputMaskChoosesWhichStreamsAreCaptured:Supervision.ExecFailureIsRelayedIntoTheOutputFile:Supervision.ChildThatEndsAtOnceIsReapedEveryTime:Supervision.WithoutOtherSinksLinesGoToStdoutUnlessDetachedFromIt"
        e2e_security_test "Umasks/CreatedModes.*:Security.*"
    )
    set(memcheck_args)
    while(memcheck_cases)
        list(POP_FRONT memcheck_cases target filter)
        if(TARGET ${target})
            list(APPEND memcheck_args $<TARGET_FILE:${target}> ${filter})
        endif()
    endwhile()
    add_test(NAME memcheck_supervised
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_memcheck.sh ${VALGRIND_PROGRAM}
                     ${CMAKE_CURRENT_BINARY_DIR}/memcheck-logs ${memcheck_args})
    set_tests_properties(memcheck_supervised PROPERTIES LABELS memcheck TIMEOUT 600)
endif()
