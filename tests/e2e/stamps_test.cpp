// Line stamps (-d), run for real: each line of the output file and of
// standard output begins with RFC 3339 local time, microseconds and the
// offset, read back by a strict parser; its time lies between the
// command's write and the moment the test saw the line; a long line has
// one stamp, of its first bytes; a zone half an hour off shows as such;
// and across rotations every line keeps its stamp in the same file.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

#include "e2e.h"
#include "stamp_parser.h"

namespace {

long wall_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

// The offset from UTC that `zone` has at `utc_us`, as the C library says.
long offset_in(const char *zone, long utc_us) {
    const char *old = std::getenv("TZ");
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", zone, 1);
    tzset();
    time_t t = static_cast<time_t>(utc_us / 1000000);
    struct tm local {};
    localtime_r(&t, &local);
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    return local.tm_gmtoff;
}

class Stamps : public E2ETest {};

struct zone_case {
    const char *name;
    const char *zone;
};

class StampZones : public Stamps, public testing::WithParamInterface<zone_case> {};

// Lines written one at a time, the command noting the wall clock before
// each write: each stamp parses strictly, has the zone's offset, and lies
// between that note and the moment the test first saw the line.
TEST_P(StampZones, EachLineBetweenItsWriteAndItsSighting) {
    const zone_case &c = GetParam();
    const int lines = 5;
    write_file(path("lines.sh"), "i=0; while [ $i -lt " + std::to_string(lines) +
                                     " ]; do date +%s%N >> before; echo line $i; "
                                     "while [ ! -e seen.$i ]; do sleep 0.01; done; "
                                     "i=$((i+1)); done\n");
    run_options options;
    options.env = {std::string("TZ=") + c.zone};
    pid_t invoker = start({"-F", "-d", "-o", "out.log", "/bin/sh", path("lines.sh")}, options);
    ASSERT_GT(invoker, 0);
    std::vector<long> seen_at;
    for (int i = 0; i < lines; i++) {
        std::string text = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<std::string> got = whole_lines(read_file(path("out.log")));
                return got.size() > static_cast<size_t>(i);
            },
            10s));
        seen_at.push_back(wall_us());
        write_file(path("seen." + std::to_string(i)), "");
    }
    ASSERT_TRUE(wait_gone(invoker));
    std::vector<std::string> got = split_lines(read_file(path("out.log")));
    std::vector<std::string> before = split_lines(read_file(path("before")));
    ASSERT_EQ(got.size(), static_cast<size_t>(lines));
    ASSERT_EQ(before.size(), static_cast<size_t>(lines));
    for (int i = 0; i < lines; i++) {
        const std::string &line = got[static_cast<size_t>(i)];
        parsed_stamp s = parse_stamp(line);
        ASSERT_TRUE(s.ok) << line;
        EXPECT_EQ(line.substr(STAMP_LEN), "line " + std::to_string(i));
        long written_us = std::stol(before[static_cast<size_t>(i)]) / 1000;
        EXPECT_GE(s.utc_us, written_us) << line;
        EXPECT_LE(s.utc_us, seen_at[static_cast<size_t>(i)]) << line;
        EXPECT_EQ(s.offset_s, offset_in(c.zone, s.utc_us)) << line;
    }
}

const zone_case ZONES[] = {
    {"utc", "UTC"},
    {"berlin", "Europe/Berlin"},
    // Half an hour off, east and west.
    {"kolkata", "Asia/Kolkata"},
    {"st_johns", "America/St_Johns"},
};

INSTANTIATE_TEST_SUITE_P(Zones, StampZones, testing::ValuesIn(ZONES),
                         [](const testing::TestParamInfo<zone_case> &p) {
                             return std::string(p.param.name);
                         });

// A line of three pieces and more, written in two parts with a pause:
// one stamp, at its start, of the time its first bytes were read, before
// the command wrote the rest.
TEST_F(Stamps, LongLineHasOneStampOfItsFirstBytes) {
    std::string head(5000, 'a');
    std::string tail(9000, 'b');
    write_file(path("long.sh"), "printf '%s' " + head +
                                    "; sleep 0.2; date +%s%N > mid; printf '%s\\n' " + tail + "\n");
    run_options options;
    options.env = {"TZ=UTC"};
    ravlet_run r = run({"-F", "-d", "-o", "out.log", "/bin/sh", path("long.sh")}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string file = read_file(path("out.log"));
    ASSERT_EQ(file.size(), STAMP_LEN + head.size() + tail.size() + 1);
    parsed_stamp s = parse_stamp(file);
    ASSERT_TRUE(s.ok) << file.substr(0, 40);
    EXPECT_EQ(file.substr(STAMP_LEN), head + tail + "\n");
    EXPECT_LT(s.utc_us, std::stol(read_file(path("mid"))) / 1000);
}

// Standard output, when it is the sink, is stamped as the file is.
TEST_F(Stamps, StandardOutputLinesAreStamped) {
    run_options options;
    options.env = {"TZ=Asia/Kolkata"};
    ravlet_run r =
        run(concat({"-F", "-d"}, child({"out", "first\\nsecond\\n", "lines", "3", "20"})), options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = split_lines(r.out);
    std::vector<std::string> expected = {"first", "second"};
    for (const std::string &line : split_lines(numbered_lines(3, 20))) {
        expected.push_back(line);
    }
    ASSERT_EQ(got.size(), expected.size()) << r.out;
    for (size_t i = 0; i < got.size(); i++) {
        parsed_stamp s = parse_stamp(got[i]);
        ASSERT_TRUE(s.ok) << got[i];
        EXPECT_EQ(s.offset_s, 5 * 3600 + 1800);
        EXPECT_EQ(got[i].substr(STAMP_LEN), expected[i]);
    }
}

// Across many rotations by size, every line of every file begins with its
// stamp: a rotation never comes between the two.
TEST_F(Stamps, StampAndLineStayInOneFileAcrossRotation) {
    const long count = 3000;
    ravlet_run r = run(concat({"-F", "-d", "-z", "4k,1000", "-o", "out.log"},
                              child({"lines", std::to_string(count), "100"})));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files;
    DIR *listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr);
    while (dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.rfind("out.log.", 0) == 0) {
            files.push_back(name);
        }
    }
    closedir(listing);
    std::sort(files.begin(), files.end());
    files.push_back("out.log");
    ASSERT_GT(files.size(), 50u);
    std::string expected = numbered_lines(count, 100);
    std::string unstamped;
    for (const std::string &name : files) {
        std::string text = read_file(path(name));
        ASSERT_FALSE(text.empty()) << name;
        ASSERT_EQ(text.back(), '\n') << name;
        for (const std::string &line : split_lines(text)) {
            ASSERT_TRUE(parse_stamp(line).ok) << name << ": " << line.substr(0, 40);
            unstamped += line.substr(STAMP_LEN) + "\n";
        }
        EXPECT_LE(text.size(), 4096u) << name;
    }
    EXPECT_EQ(unstamped, expected);
}

} // namespace
