// The usage text, byte for byte, as scripts and users see it on stderr.
#pragma once

inline constexpr char EXPECTED_USAGE[] =
    "usage: ravlet [-cdfFHQrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "              [-B max_delay_secs] [-k stop_timeout_secs]\n"
    "              [-N ready_timeout_secs] [-U notification_fd] [-z size[,keep]]\n"
    "              command arguments ...\n";
