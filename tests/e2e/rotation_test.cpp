// Rotation by size (-z), run for real: a flood of mixed line lengths kept
// whole across files of the right sizes, the keep count, the mode carried
// on; beside -H and a real logrotate; against a command that plants links,
// FIFOs and directories at the rotated names or races for the file's own
// name; killed at random moments of a rotation storm; and on a disk that
// is full when a rotation comes.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e.h"

namespace {

const size_t PIECE = 4095;

// name.YYYYMMDDTHHMMSS.uuuuuuZ, and nothing else.
bool is_rotated_name(const std::string &base, const std::string &entry) {
    if (entry.size() != base.size() + 24 || entry.compare(0, base.size(), base) != 0) {
        return false;
    }
    std::string suffix = entry.substr(base.size());
    const std::string form = ".ddddddddTdddddd.ddddddZ";
    for (size_t i = 0; i < form.size(); i++) {
        if (form[i] == 'd' ? suffix[i] < '0' || suffix[i] > '9' : suffix[i] != form[i]) {
            return false;
        }
    }
    return true;
}

struct kept_file {
    std::string path;
    std::string name;
    struct stat st {};
};

// The rotated files of `base` in `dir` that are regular files, oldest
// first (by name, which is their age), then `base` itself when it is one.
std::vector<kept_file> kept_files(const std::string &dir, const std::string &base) {
    std::vector<kept_file> found;
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(listing)) {
        kept_file f;
        f.name = entry->d_name;
        f.path = dir + "/" + f.name;
        if (is_rotated_name(base, f.name) && lstat(f.path.c_str(), &f.st) == 0 &&
            S_ISREG(f.st.st_mode)) {
            found.push_back(f);
        }
    }
    closedir(listing);
    std::sort(found.begin(), found.end(),
              [](const kept_file &a, const kept_file &b) { return a.name < b.name; });
    kept_file current;
    current.name = base;
    current.path = dir + "/" + base;
    if (lstat(current.path.c_str(), &current.st) == 0 && S_ISREG(current.st.st_mode)) {
        found.push_back(current);
    }
    return found;
}

std::vector<std::string> parts_of(const std::string &text) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        parts.push_back(text.substr(at, end - at));
        at = end;
    }
    return parts;
}

// What test_child's lines and lines-from write: "%010ld " and x's to LEN.
std::string numbered(long number, long len) {
    char head[16];
    std::snprintf(head, sizeof head, "%010ld ", number);
    return std::string(head) + std::string(static_cast<size_t>(len - 12), 'x') + "\n";
}

// The number of a whole numbered line of `len`, or -1.
long number_of(const std::string &line, long len) {
    if (line.size() != static_cast<size_t>(len) || line.back() != '\n' || line[10] != ' ') {
        return -1;
    }
    long number = 0;
    for (size_t i = 0; i < 10; i++) {
        if (line[i] < '0' || line[i] > '9') {
            return -1;
        }
        number = number * 10 + (line[i] - '0');
    }
    return line == numbered(number, len) ? number : -1;
}

// Whole numbered lines of `len` across `files`, in order, each followed by
// the next number; returns them, or stops with a failure at the first one
// that is not.
std::vector<long> consecutive_lines(const std::vector<kept_file> &files, long len) {
    std::vector<long> numbers;
    for (const kept_file &f : files) {
        for (const std::string &part : parts_of(read_file(f.path))) {
            long number = number_of(part, len);
            EXPECT_NE(number, -1) << f.name << " holds " << part.substr(0, 40);
            if (number == -1) {
                return numbers;
            }
            if (!numbers.empty()) {
                EXPECT_EQ(number, numbers.back() + 1) << "in " << f.name;
                if (number != numbers.back() + 1) {
                    return numbers;
                }
            }
            numbers.push_back(number);
        }
    }
    return numbers;
}

// Lines from 1 byte to 3 × `size`, most of them short, each beginning
// with its number.
std::string mixed_lines(size_t count, size_t size) {
    std::mt19937 random(24);
    std::uniform_int_distribution<int> kind(0, 19);
    std::uniform_int_distribution<size_t> shortish(1, 300);
    std::uniform_int_distribution<size_t> any(1, 3 * size);
    std::string all;
    for (size_t i = 0; i < count; i++) {
        size_t len = kind(random) < 18 ? shortish(random) : any(random);
        std::string line = std::to_string(i) + ":";
        line.resize(std::max(len, line.size() + 1) - 1, static_cast<char>('a' + i % 26));
        all += line + "\n";
    }
    return all;
}

class Rotation : public E2ETest {};

// A flood of lines of every length through -z 64k,3: every line that fits
// lies whole in exactly one file, a longer one is cut only between its
// pieces with at most 64 KiB of it in a file, no file holds more than 64
// KiB before the line it ends with, exactly 3 old files are kept, and the
// files in age order hold the input's end, whatever fell off before; each
// file has the mode of the one it replaced.
TEST_F(Rotation, FloodOfMixedLinesKeepsLinesWholeAndThreeOldFiles) {
    const size_t size = size_t{64} * 1024;
    std::string input = mixed_lines(6000, size);
    write_file(path("input"), input);
    int fd = open(path("out.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(fchmod(fd, 0640), 0);
    close(fd);
    ravlet_run r = run({"-F", "-z", "64k,3", "-o", "out.log", "/bin/cat", path("input")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ravlet: command exited with status 0; stopping\n");

    std::vector<kept_file> files = kept_files(dir, "out.log");
    ASSERT_EQ(files.size(), 4u) << "3 old files and the current one";
    std::string all;
    for (const kept_file &f : files) {
        EXPECT_EQ(f.st.st_mode & 07777, 0640u) << f.name;
        all += read_file(f.path);
    }
    ASSERT_LE(all.size(), input.size());
    ASSERT_GT(all.size(), size);
    EXPECT_TRUE(input.compare(input.size() - all.size(), all.size(), all) == 0)
        << "the files do not hold the input's end";

    // Where each file's bytes lie in the input, and the rule for each.
    size_t at = input.size() - all.size();
    for (size_t i = 0; i < files.size(); i++) {
        std::string file = read_file(files[i].path);
        ASSERT_FALSE(file.empty()) << files[i].name;
        size_t begin = at;
        size_t end = at + file.size();
        at = end;
        std::vector<std::string> parts = parts_of(file);
        EXPECT_LE(file.size() - parts.back().size(), size) << files[i].name;
        for (const std::string &part : parts) {
            EXPECT_LE(part.size(), size) << files[i].name;
        }
        // A cut inside a line, at either end of the file, is in a line
        // longer than the size, at one of its piece boundaries.
        for (size_t cut : {begin, end}) {
            if (cut == 0 || cut == input.size() || input[cut - 1] == '\n' ||
                (i == 0 && cut == begin)) {
                continue;
            }
            size_t line_start = input.rfind('\n', cut - 1);
            line_start = line_start == std::string::npos ? 0 : line_start + 1;
            size_t line_end = input.find('\n', cut) + 1;
            EXPECT_GT(line_end - line_start, size) << files[i].name << " cuts a line that fits";
            EXPECT_EQ((cut - line_start) % PIECE, 0u) << files[i].name << " cuts inside a piece";
        }
    }
}

// Beside -H, the real logrotate renames the file again and again while
// -z rotates it by size: every line is in exactly one file, whole, each
// file's lines in order.
TEST_F(Rotation, BesideReopenAndAConcurrentLogrotate) {
    const char *logrotate = "/usr/sbin/logrotate";
    if (access(logrotate, X_OK) != 0) {
        GTEST_SKIP() << "no " << logrotate;
    }
    const long len = 100;
    write_file(path("logrotate.conf"),
               path("out.log") + " {\n    rotate 1000\n    missingok\n    nocompress\n" +
                   "    create 0600\n    postrotate\n        /bin/kill -HUP \"$(cat " +
                   path("sup.pid") + ")\"\n    endscript\n}\n");
    supervisor_start s = start_supervisor(concat(
        {"-P", "sup.pid", "-H", "-z", "16k,1000", "-o", "out.log"},
        child({"lines-until", path("stop"), path("hold"), path("count"), std::to_string(len)})));
    ASSERT_TRUE(s.started);
    for (int round = 0; round < 15; round++) {
        pid_t pid = fork();
        if (pid == 0) {
            int log = open(path("logrotate.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, 1);
            dup2(log, 2);
            execl(logrotate, logrotate, "-f", "-s", path("logrotate.state").c_str(),
                  path("logrotate.conf").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_TRUE(wait_gone(pid, 30s, &status));
        EXPECT_TRUE(exited_with(status, 0))
            << "logrotate, round " << round << ": " << read_file(path("logrotate.out"));
    }
    write_file(path("stop"), "");
    ASSERT_TRUE(wait_until([&] { return !read_file(path("count")).empty(); }, 20s));
    long count = std::atol(read_file(path("count")).c_str());
    ASSERT_TRUE(wait_until(
        [&] {
            size_t bytes = 0;
            DIR *listing = opendir(dir.c_str());
            while (dirent *entry = readdir(listing)) {
                std::string name = entry->d_name;
                if (name.rfind("out.log", 0) == 0) {
                    struct stat st {};
                    if (stat(path(name).c_str(), &st) == 0) {
                        bytes += static_cast<size_t>(st.st_size);
                    }
                }
            }
            closedir(listing);
            return bytes == static_cast<size_t>(count * len);
        },
        20s))
        << "not every line arrived";
    stop_supervisor(s.supervisor);

    std::vector<int> seen(static_cast<size_t>(count), 0);
    size_t size_rotated = 0;
    DIR *listing = opendir(dir.c_str());
    while (dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.rfind("out.log", 0) != 0) {
            continue;
        }
        size_rotated += is_rotated_name("out.log", name) ? 1 : 0;
        long previous = -1;
        for (const std::string &part : parts_of(read_file(path(name)))) {
            long number = number_of(part, len);
            ASSERT_TRUE(number >= 0 && number < count) << name << ": " << part.substr(0, 40);
            EXPECT_GT(number, previous) << name;
            previous = number;
            seen[static_cast<size_t>(number)]++;
        }
    }
    closedir(listing);
    for (long n = 0; n < count; n++) {
        ASSERT_EQ(seen[static_cast<size_t>(n)], 1) << "line " << n;
    }
    EXPECT_GT(size_rotated, 0u);
    // No line was lost; a size rotation that met a file logrotate had just
    // renamed is given up on with a warning of its own.
    for (const std::string &line : split_lines(read_file(s.invoker.err_path))) {
        EXPECT_EQ(line.find("write"), std::string::npos) << line;
        EXPECT_TRUE(line.find("rotation") == std::string::npos ||
                    line == "ravlet: rotation: the output file's name leads elsewhere")
            << line;
    }
}

// tail -F follows the name across rotations: the name is never missing,
// and what tail shows ends with the last line, in the newest file.
TEST_F(Rotation, TailFollowsAcrossRotations) {
    const char *tail = "/usr/bin/tail";
    if (access(tail, X_OK) != 0) {
        GTEST_SKIP() << "no " << tail;
    }
    write_file(path("out.log"), "");
    pid_t follower = fork();
    if (follower == 0) {
        int out = open(path("tail.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(path("tail.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        execl(tail, tail, "-F", "-n", "+1", "-s", "0.01", path("out.log").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(follower, 0);
    write_file(path("lines.sh"), "i=0; while [ $i -lt 300 ]; do printf 'line %04d %s\\n' $i " +
                                     std::string(80, 'y') + "; sleep 0.005; i=$((i+1)); done\n");
    ravlet_run r = run({"-F", "-z", "4k,1000", "-o", "out.log", "/bin/sh", path("lines.sh")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string last = "line 0299 " + std::string(80, 'y');
    bool seen = wait_until(
        [&] {
            std::vector<std::string> got = split_lines(read_file(path("tail.out")));
            return !got.empty() && got.back() == last;
        },
        20s);
    kill(follower, SIGTERM);
    EXPECT_TRUE(wait_gone(follower));
    ASSERT_TRUE(seen) << "tail -F did not follow to the last line: " << read_file(path("tail.err"));
    EXPECT_GT(kept_files(dir, "out.log").size(), 5u);
    // What tail showed is lines of the command's, in order.
    int previous = -1;
    for (const std::string &line : split_lines(read_file(path("tail.out")))) {
        ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
        int number = std::atoi(line.c_str() + 5);
        EXPECT_GT(number, previous) << line;
        previous = number;
    }
}

// A command of another user, in a directory it can write, plants a link to
// a file of root's, a FIFO and a directory at rotated names (oldest and
// newest), and races for the output file's own name with a link: the link
// is never written through, nothing planted is removed or counted, and no
// line is lost.
TEST_F(Rotation, PlantedLinksFifosAndDirectoriesRedirectNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the command as another user";
    }
    const test_account *account = make_account({"rvz"});
    ASSERT_NE(account, nullptr);
    std::string logs = path("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(chown(logs.c_str(), account->uid, account->gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    write_file(path("victim"), "root's own\n");
    ASSERT_EQ(chmod(path("victim").c_str(), 0644), 0);

    const long lines = 20000;
    const std::string oldest = "out.log.20000101T000000.000000Z";
    const std::string newest = "out.log.29991231T235959.999999Z";
    const std::string middle = "out.log.20100101T000000.000000Z";
    std::string script = "cd '" + logs + "' || exit 1\n" + "ln -s '" + path("victim") + "' " +
                         oldest + "\n" + "mkfifo " + newest + "\n" + "mkdir " + middle + "\n" +
                         // The race for the name, until the lines are out.
                         "( while [ ! -e done ]; do ln -s '" + path("victim") +
                         "' out.log 2>/dev/null; done ) &\n" + "i=0; while [ $i -lt " +
                         std::to_string(lines) + " ]; do printf '%010d %s\\n' $i " +
                         std::string(88, 'x') + "; i=$((i+1)); done\n" + ": > done; wait\n";
    write_file(path("plant.sh"), script);
    run_options patient;
    patient.limit = 100s;
    ravlet_run r = run({"-F", "-u", account->name, "-z", "4k,1000", "-o", logs + "/out.log",
                        "/bin/sh", path("plant.sh")},
                       patient);
    EXPECT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(read_file(path("victim")), "root's own\n");
    struct stat st {};
    ASSERT_EQ(lstat((logs + "/" + oldest).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((logs + "/" + newest).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat((logs + "/" + middle).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    std::vector<kept_file> files = kept_files(logs, "out.log");
    ASSERT_FALSE(files.empty());
    for (const kept_file &f : files) {
        EXPECT_EQ(f.st.st_uid, 0u) << f.name;
        // No rotated name of ours sorts past the planted newest one's time.
        EXPECT_TRUE(f.name == "out.log" || f.name.compare(8, 4, "2999") < 0) << f.name;
    }
    std::vector<long> numbers = consecutive_lines(files, 100);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 0);
    EXPECT_EQ(numbers.back(), lines - 1);
    // Each warning is of a rotation given up on, never of a lost line.
    for (const std::string &line : split_lines(r.err)) {
        EXPECT_TRUE(line.rfind("ravlet: rotation: ", 0) == 0 ||
                    line == "ravlet: command exited with status 0; stopping")
            << line;
    }
    std::printf("%zu files kept; %zu rotations given up on\n", files.size(),
                lines_holding(r.err, "ravlet: rotation: "));
}

// SIGKILL at random moments of a storm of rotations (a 4 KiB size, 100-byte
// lines), start after start: no line that reached a file is lost. In age
// order, each start's lines are consecutive from its first; a start killed
// inside a write may leave the end of a line, which the next start's first
// line then follows.
TEST_F(Rotation, KilledAtRandomMomentsLosesNoWrittenLine) {
    const long len = 100;
    const int starts = 12;
    std::mt19937 random(12);
    std::uniform_int_distribution<int> delay_ms(20, 200);
    for (int start = 0; start < starts; start++) {
        long first = static_cast<long>(start) * 100000000L;
        pid_t invoker = this->start(
            concat({"-F", "-z", "4k,1000", "-o", "out.log"},
                   child({"lines-from", std::to_string(first), "50000000", std::to_string(len)})));
        ASSERT_GT(invoker, 0);
        // Under way: its file has been rotated at least once.
        ASSERT_TRUE(wait_until(
            [&] { return kept_files(dir, "out.log").size() > 1 + static_cast<size_t>(start); },
            10s));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ASSERT_EQ(kill(invoker, SIGKILL), 0);
        ASSERT_TRUE(wait_gone(invoker));
        // Its command dies with it.
        ASSERT_TRUE(wait_until([&] { return live_children().empty(); }, 10s));
    }

    std::vector<kept_file> files = kept_files(dir, "out.log");
    std::string all;
    for (const kept_file &f : files) {
        all += read_file(f.path);
    }
    std::vector<std::string> parts = parts_of(all);
    long expected = 0;
    int start = 0;
    size_t lines = 0;
    for (size_t i = 0; i < parts.size(); i++) {
        std::string line = parts[i];
        long number = number_of(line, len);
        if (number == -1 && line.size() > static_cast<size_t>(len)) {
            // The end of a line cut by the kill, then the next start's.
            number = number_of(line.substr(line.size() - len), len);
            ASSERT_NE(number, -1) << "part " << i << ": " << line.substr(0, 40);
            ASSERT_EQ(number, expected = static_cast<long>(++start) * 100000000L);
        } else if (number != expected) {
            ASSERT_EQ(number, static_cast<long>(++start) * 100000000L)
                << "part " << i << " after " << expected - 1 << ": " << line.substr(0, 40);
            expected = number;
        }
        ASSERT_LT(start, starts);
        expected++;
        lines++;
    }
    EXPECT_EQ(start, starts - 1) << "some start left nothing";
    std::printf("%zu lines checked in %zu files across %d starts\n", lines, files.size(), starts);
}

// A disk that is full when a rotation comes: no inode for the new file
// and no room for the lines. The rotation is given up on with a warning,
// the file keeps its name, only whole lines stay in it, and once space is
// back the lines flow and rotation goes on, keeping one old file.
TEST_F(Rotation, FullDiskDuringRotationLosesTheRotationNotTheFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    std::string small = path("small");
    // Inodes for the root, the output file and the filler, no more.
    mount_private_disk(small, "64k,nr_inodes=3");
    if (IsSkipped()) {
        return;
    }
    std::string out = small + "/out.log";
    pid_t invoker =
        start(concat({"-F", "-z", "4k,1", "-o", out},
                     child({"wait-file", path("start"), "lines-from", "0", "200", "100",
                            "wait-file", path("go"), "lines-from", "200", "300", "100"})));
    ASSERT_GT(invoker, 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(out); }, 10s));
    // The filler takes every block but two pages, and the last inode.
    std::string filler = small + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    std::string block(4096, 'f');
    off_t filled = 0;
    ssize_t put;
    while ((put = write(fd, block.data(), block.size())) > 0) {
        filled += put;
    }
    ASSERT_EQ(ftruncate(fd, filled - 8192), 0);
    close(fd);
    write_file(path("start"), "");

    std::string err_path = path("ravlet.stderr." + std::to_string(run_count));
    // Every line of the first 200 is in the file or warned about.
    ASSERT_TRUE(wait_until(
        [&] {
            return parts_of(read_file(out)).size() +
                       lines_holding(read_file(err_path), "ravlet: write: ") ==
                   200;
        },
        20s))
        << read_file(err_path);
    std::string err = read_file(err_path);
    EXPECT_GE(lines_holding(err, "ravlet: rotation: open: No space left on device"), 1u) << err;
    EXPECT_GE(lines_holding(err, "ravlet: write: No space left on device"), 1u) << err;
    std::vector<kept_file> files = kept_files(small, "out.log");
    ASSERT_EQ(files.size(), 1u) << "the file keeps its name";
    EXPECT_EQ(files[0].name, "out.log");

    ASSERT_EQ(unlink(filler.c_str()), 0);
    write_file(path("go"), "");
    ASSERT_TRUE(wait_gone(invoker, 20s));
    err = read_file(err_path);
    for (const std::string &line : split_lines(err)) {
        EXPECT_TRUE(line == "ravlet: rotation: open: No space left on device" ||
                    line == "ravlet: write: No space left on device" ||
                    line == "ravlet: command exited with status 0; stopping")
            << line;
    }
    files = kept_files(small, "out.log");
    ASSERT_EQ(files.size(), 2u) << "one old file and the current one";
    std::vector<long> numbers = consecutive_lines(files, 100);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 499);
    for (const kept_file &f : files) {
        EXPECT_LE(f.st.st_size, 4096) << f.name;
    }
}

} // namespace
