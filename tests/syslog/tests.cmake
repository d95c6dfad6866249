# The system logger tests read their logger's configuration from here.
target_compile_definitions(e2e_syslog_test PRIVATE
    SYSLOG_CONF_TEMPLATE="${CMAKE_CURRENT_LIST_DIR}/rsyslog.conf.in")
