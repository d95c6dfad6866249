# The manual page, the bash completion, the installation and the examples of
# the README and the manual page, checked with the real tools: mandoc, bash
# (and bash-completion), cmake --install, and the examples run as written.
set(docs_dir ${CMAKE_CURRENT_SOURCE_DIR}/docs)

add_test(NAME docs.man_lint
    COMMAND bash ${docs_dir}/lint_man.sh ${PROJECT_SOURCE_DIR}/man/ravlet.8)
add_test(NAME docs.man_lint_refuses_broken_pages
    COMMAND bash ${docs_dir}/lint_man_catches_faults.sh ${PROJECT_SOURCE_DIR}/man/ravlet.8)
add_test(NAME docs.man_content
    COMMAND bash ${docs_dir}/check_man_content.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:ravlet>
            ${PROJECT_VERSION})
add_test(NAME docs.completion
    COMMAND bash ${docs_dir}/completion_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:ravlet>)
add_test(NAME docs.completion_with_bash_completion
    COMMAND bash ${docs_dir}/completion_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:ravlet>
            with-bash-completion)
add_test(NAME docs.install
    COMMAND bash ${docs_dir}/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})

# As root, in namespaces of its own; it builds and installs a copy of the
# source tree and runs the demo, hence the longer timeout.
add_test(NAME docs.examples
    COMMAND bash ${docs_dir}/examples_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:ravlet>)

set_tests_properties(docs.man_lint docs.man_lint_refuses_broken_pages docs.man_content
                     docs.completion docs.completion_with_bash_completion docs.install
    PROPERTIES LABELS docs TIMEOUT 60)
set_tests_properties(docs.examples PROPERTIES LABELS docs TIMEOUT 400)
set_tests_properties(docs.completion_with_bash_completion docs.examples
    PROPERTIES SKIP_RETURN_CODE 77)
