// The version the built binary prints is the project's, as every other
// place that gives it says: the build, the package's changelog and the
// manual page.
#include <string>

#include "e2e.h"

namespace {

std::string source_root() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/e2e/"));
}

// The text between `before` and the first `after` that follows it in the
// file at `path`, relative to the source root; "" when either is missing.
std::string between(const std::string &path, const std::string &before, const std::string &after) {
    std::string text = read_file(source_root() + "/" + path);
    size_t start = text.find(before);
    if (start == std::string::npos) {
        return "";
    }
    start += before.size();
    size_t end = text.find(after, start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

class Version : public E2ETest {};

TEST_F(Version, PrintedIsTheProjectsInEveryPlaceThatGivesIt) {
    std::string project = between("CMakeLists.txt", "project(ravlet VERSION ", " ");
    ASSERT_FALSE(project.empty()) << "CMakeLists.txt names no version in its project()";
    EXPECT_EQ(project.find_first_not_of("0123456789."), std::string::npos) << project;

    ravlet_run r = run({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ravlet " + project + "\n");
    EXPECT_EQ(r.err, "");

    // The newest entry of the changelog: "ravlet (VERSION) unstable; ...",
    // the upstream part before any Debian revision.
    std::string package = between("debian/changelog", "ravlet (", ")");
    EXPECT_EQ(package.substr(0, package.find('-')), project) << "debian/changelog: " << package;
    EXPECT_EQ(between("man/ravlet.8", ".ds doc-default-operating-system ravlet\\~", "\n"), project)
        << "man/ravlet.8's operating system string";
}

} // namespace
