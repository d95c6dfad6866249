// Fuzzes the option parser over arbitrary argument vectors. The input is cut
// at zero bytes into arguments (after a fixed program name). Every result is
// checked against a small independent model of how the options are read:
// which letters are seen, where the command starts, what each setting holds,
// which letter a refusal is about, and where help and version are seen.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "cli/parse_command_line.h"
#include "cli/syslog_names.h"
#include "fuzz_check.h"

static const size_t MAX_ARGS = 64;

[[noreturn]] static void fail(const char *what) {
    fuzz_fail("parser", what);
}

// A base-`base` number that fits in 32 bits and lies in [low, high].
static bool number_in(const char *text, int base, long low, long high, int *value) {
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, base);
    if (end == text || errno == ERANGE || parsed < low || parsed > high) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

struct model_result {
    parse_result result = PARSE_OK;
    run_settings settings;
    int command_index = 0;
    bool tag_given = false;
    int option = 0; // the letter of PARSE_BAD_OPTION and PARSE_NO_ARGUMENT,
                    // the argument's index for PARSE_BAD_LONG_OPTION
};

static bool takes_argument(char letter) {
    return letter != '\0' && std::strchr("BkNpPuUostlmRTz", letter) != nullptr;
}

static bool is_flag(char letter) {
    return letter != '\0' && std::strchr("cdfFHQSr", letter) != nullptr;
}

// Whole decimal digits only: no sign, no base, nothing after; from `low`
// to the largest 32-bit value. Otherwise refused as `refusal`.
static bool whole(model_result *m, const char *value, long low, int *into, parse_result refusal) {
    bool digits = value[0] != '\0';
    for (const char *c = value; *c != '\0'; c++) {
        digits = digits && *c >= '0' && *c <= '9';
    }
    if (!digits || !number_in(value, 10, low, INT_MAX, into)) {
        m->result = refusal;
        return false;
    }
    return true;
}

// Decimal digits from *at, at least one, as a number that saturates instead
// of wrapping.
static bool digits_value(const char **at, unsigned __int128 *value) {
    const char *p = *at;
    *value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        *value = *value * 10 + static_cast<unsigned>(*p - '0');
        // Past any size taken; kept there, so that it cannot wrap.
        if (*value > (static_cast<unsigned __int128>(1) << 100)) {
            *value = static_cast<unsigned __int128>(1) << 100;
        }
    }
    bool any = p != *at;
    *at = p;
    return any;
}

// -z size[,keep]: digits, an optional k, M or G, then nothing or a comma
// and the count. The size first, then the count.
static parse_result model_rotation(const char *text, run_settings *s) {
    const char *at = text;
    unsigned __int128 size = 0;
    if (!digits_value(&at, &size)) {
        return PARSE_BAD_ROTATION_SIZE;
    }
    if (*at == 'k' || *at == 'M' || *at == 'G') {
        size <<= *at == 'k' ? 10 : *at == 'M' ? 20 : 30;
        at++;
    }
    if ((*at != '\0' && *at != ',') || size < 4096 ||
        size > (static_cast<unsigned __int128>(1) << 60)) {
        return PARSE_BAD_ROTATION_SIZE;
    }
    unsigned __int128 keep = 10;
    if (*at == ',') {
        at++;
        if (!digits_value(&at, &keep) || *at != '\0' || keep < 1 || keep > 1000) {
            return PARSE_BAD_ROTATION_KEEP;
        }
    }
    s->rotate_size = static_cast<size_t>(size);
    s->rotate_keep = static_cast<int>(keep);
    return PARSE_OK;
}

// Applies one option; false (with m->result set) when it is refused.
static bool apply(model_result *m, char letter, char *value) {
    run_settings &s = m->settings;
    switch (letter) {
    case 'c':
        s.chdir_to_root = true;
        break;
    case 'd':
        s.stamp_lines = true;
        break;
    case 'f':
        s.redirect_stdio = true;
        break;
    case 'F':
        s.foreground = true;
        break;
    case 'H':
        s.reopen_on_hup = true;
        break;
    case 'S':
        s.use_syslog = true;
        break;
    case 'r':
        s.restart_delay = 1;
        break;
    case 'Q':
        s.status_query = true;
        break;
    case 'p':
        s.child_pidfile = value;
        break;
    case 'P':
        s.supervisor_pidfile = value;
        break;
    case 'u':
        s.user_name = value;
        break;
    case 'o':
        s.output_path = value;
        break;
    case 't':
        s.title = value;
        break;
    case 'T':
        s.syslog_tag = value;
        s.use_syslog = true;
        m->tag_given = true;
        break;
    case 's':
        s.syslog_priority = lookup_priority(value);
        if (s.syslog_priority == -1) {
            m->result = PARSE_BAD_PRIORITY;
            return false;
        }
        s.use_syslog = true;
        break;
    case 'l':
        s.syslog_facility = lookup_facility(value);
        if (s.syslog_facility == -1) {
            m->result = PARSE_BAD_FACILITY;
            return false;
        }
        s.use_syslog = true;
        break;
    case 'm':
        if (!number_in(value, 10, 0, 3, &s.output_mask)) {
            m->result = PARSE_BAD_MASK;
            return false;
        }
        break;
    case 'R':
        if (!number_in(value, 0, 1, INT_MAX, &s.restart_delay)) {
            m->result = PARSE_BAD_DELAY;
            return false;
        }
        break;
    case 'k':
        return whole(m, value, 1, &s.stop_timeout, PARSE_BAD_TIMEOUT);
    case 'B':
        return whole(m, value, 1, &s.backoff_max, PARSE_BAD_BACKOFF);
    case 'N':
        return whole(m, value, 1, &s.ready_timeout, PARSE_BAD_READY);
    case 'U':
        return whole(m, value, 3, &s.notification_fd, PARSE_BAD_NOTIFY_FD);
    case 'z':
        m->result = model_rotation(value, &s);
        return m->result == PARSE_OK;
    default:
        fail("model applied an unknown letter");
    }
    return true;
}

// Options end at the first operand, at "-" alone, or after "--". Help and
// version are whole arguments where an option may stand, or the letter h.
// Any other "--word" there is refused whole. After the first refusal the
// options are read on for -Q alone: everything else is passed over as the
// parser would pass it (a long option whole, a letter's value with it).
static model_result model_parse(int argc, char **argv) {
    model_result m;
    bool refused = false;
    auto refuse = [&](parse_result result, int option) {
        if (!refused) {
            m.result = result;
            m.option = option;
            refused = true;
        }
    };
    int i = 1;
    while (i < argc) {
        char *arg = argv[i];
        bool help = std::strcmp(arg, "--help") == 0;
        bool version = std::strcmp(arg, "--version") == 0;
        if (!refused && (help || version)) {
            m.result = help ? PARSE_HELP : PARSE_VERSION;
            return m;
        }
        if (arg[0] == '-' && arg[1] == '-' && arg[2] != '\0') {
            refuse(PARSE_BAD_LONG_OPTION, i);
            i++;
            continue;
        }
        if (arg[0] != '-' || arg[1] == '\0') {
            break;
        }
        i++;
        if (std::strcmp(arg, "--") == 0) {
            break;
        }
        for (size_t j = 1; arg[j] != '\0'; j++) {
            char letter = arg[j];
            if (takes_argument(letter)) {
                char *value = nullptr;
                if (arg[j + 1] != '\0') {
                    value = arg + j + 1;
                } else if (i < argc) {
                    value = argv[i++];
                } else {
                    refuse(PARSE_NO_ARGUMENT, letter);
                    return m;
                }
                if (!refused) {
                    model_result before = m;
                    if (!apply(&m, letter, value)) {
                        parse_result why = m.result;
                        m = before;
                        refuse(why, 0);
                    }
                }
                break;
            }
            if (letter == 'h') {
                if (!refused) {
                    m.result = PARSE_HELP;
                    return m;
                }
                continue;
            }
            if (!is_flag(letter)) {
                refuse(PARSE_BAD_OPTION, letter);
                continue;
            }
            if (!refused || letter == 'Q') {
                apply(&m, letter, nullptr);
            }
        }
    }
    if (refused) {
        return m;
    }
    if (m.settings.status_query) {
        bool pidfile =
            m.settings.supervisor_pidfile != nullptr || m.settings.child_pidfile != nullptr;
        m.result = i < argc ? PARSE_QUERY_COMMAND : pidfile ? PARSE_OK : PARSE_QUERY_PIDFILE;
        return m;
    }
    if (i >= argc) {
        m.result = PARSE_NO_COMMAND;
        return m;
    }
    m.command_index = i;
    if (m.settings.title == nullptr) {
        m.settings.title = argv[i];
    }
    // What one option needs of another, once all are read.
    if (m.settings.backoff_max != 0 && m.settings.restart_delay == 0) {
        m.result = PARSE_BACKOFF_ALONE;
    } else if (m.settings.notification_fd != -1 && !m.settings.foreground) {
        m.result = PARSE_NOTIFY_FD_ALONE;
    } else if (m.settings.rotate_size != 0 && m.settings.output_path == nullptr) {
        m.result = PARSE_ROTATION_ALONE;
    }
    return m;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each argument in its own allocation, so a read past one is caught.
    std::vector<std::string> words{"ravlet"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < MAX_ARGS; i++) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty() && words.size() < MAX_ARGS) {
        words.push_back(word);
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(static_cast<char *>(std::malloc(w.size() + 1)));
        std::memcpy(argv.back(), w.c_str(), w.size() + 1);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    std::vector<char *> before = argv;

    run_settings got;
    const int untouched = -1000;
    int option = untouched;
    parse_result result = parse_arguments(argc, argv.data(), &got, &option);
    model_result want = model_parse(argc, argv.data());

    // The vector is neither reordered nor written to.
    CHECK(argv == before);
    for (int i = 0; i < argc; i++) {
        CHECK(words[static_cast<size_t>(i)] == argv[static_cast<size_t>(i)]);
    }
    CHECK(result == want.result);
    if (result == PARSE_BAD_OPTION || result == PARSE_NO_ARGUMENT ||
        result == PARSE_BAD_LONG_OPTION) {
        CHECK(option == want.option);
    } else {
        CHECK(option == untouched);
    }
    // Whether the status was asked for decides the status of a refusal.
    if (result != PARSE_HELP && result != PARSE_VERSION) {
        CHECK(got.status_query == want.settings.status_query);
    }
    if (result == PARSE_OK && want.settings.status_query) {
        CHECK(got.command == nullptr && got.title == want.settings.title);
        CHECK(got.supervisor_pidfile != nullptr || got.child_pidfile != nullptr);
    } else if (result == PARSE_OK) {
        const run_settings &w = want.settings;
        CHECK(got.output_mask >= 0 && got.output_mask <= 3);
        CHECK(got.restart_delay >= 0);
        CHECK(got.command == argv.data() + want.command_index);
        CHECK(got.command[argc - want.command_index] == nullptr);
        CHECK(got.title != nullptr && got.title == w.title);
        // The default tag is a literal of its own in each translation unit.
        CHECK(got.syslog_tag != nullptr);
        CHECK(want.tag_given ? got.syslog_tag == w.syslog_tag
                             : std::strcmp(got.syslog_tag, "ravlet") == 0);
        CHECK(got.chdir_to_root == w.chdir_to_root);
        CHECK(got.redirect_stdio == w.redirect_stdio);
        CHECK(got.reopen_on_hup == w.reopen_on_hup);
        CHECK(got.foreground == w.foreground);
        CHECK(got.use_syslog == w.use_syslog);
        CHECK(got.child_pidfile == w.child_pidfile);
        CHECK(got.supervisor_pidfile == w.supervisor_pidfile);
        CHECK(got.restart_delay == w.restart_delay);
        CHECK(got.stop_timeout == w.stop_timeout);
        CHECK(got.backoff_max == w.backoff_max);
        CHECK(got.ready_timeout == w.ready_timeout);
        CHECK(got.notification_fd == w.notification_fd);
        CHECK(got.backoff_max == 0 || got.restart_delay > 0);
        CHECK(got.notification_fd == -1 || (got.foreground && got.notification_fd > 2));
        CHECK(got.user_name == w.user_name);
        CHECK(got.output_path == w.output_path);
        CHECK(got.syslog_priority == w.syslog_priority);
        CHECK(got.syslog_facility == w.syslog_facility);
        CHECK(got.output_mask == w.output_mask);
        CHECK(got.stamp_lines == w.stamp_lines);
        CHECK(got.rotate_size == w.rotate_size);
        CHECK(got.rotate_keep == w.rotate_keep);
        CHECK(got.rotate_size == 0 || (got.rotate_size >= 4096 && got.output_path != nullptr));
        CHECK(got.rotate_keep >= 1 && got.rotate_keep <= 1000);
        // What reaches openlog and syslog is a real facility and severity.
        CHECK((got.syslog_facility & ~LOG_FACMASK) == 0);
        CHECK(LOG_FAC(got.syslog_facility) < LOG_NFACILITIES);
        CHECK((got.syslog_priority & ~LOG_PRIMASK) == 0);
    }
    for (char *arg : before) {
        std::free(arg);
    }
    return 0;
}
