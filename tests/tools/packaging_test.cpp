// The systemd unit and the Debian package made from this build directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include "support.h"

namespace halvex::testing {
namespace {

const std::string kSource = HALVEX_SOURCE_DIR;
// The unit file as it is in the source tree; the tests verify it and compare the packaged copy
// with it byte for byte.
const std::string kUnit = kSource + "/packaging/halvex-agent.service";

// The result of one shell command. status stays -1 when popen fails or the command did not exit
// normally.
struct Shell {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a shell command line and collects what it prints.
Shell shell(const std::string& command) {
  Shell r;
  // 2>&1 sends standard error into the same pipe, so output holds both streams as they were
  // written.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(p);
  // A death by signal is reported as -1 rather than as a status.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have(const std::string& program) {
  // command -v exits with 0 only when the shell can find the program.
  return shell("command -v " + program).status == 0;
}

// The unit with ExecStart pointing at the agent this build made, so verification can find the binary.
std::string unitForThisBuild(const std::string& dir) {
  // Swaps the packaged ExecStart path for this build's agent, so that verify checks a binary that
  // exists. A unit without that exact line fails the test and is written out unchanged.
  std::string unit = readFile(kUnit);
  const std::string exec = "ExecStart=/usr/bin/halvex-agent\n";
  const auto at = unit.find(exec);
  EXPECT_NE(at, std::string::npos) << "the unit must start the packaged binary";
  if (at != std::string::npos)
    unit.replace(at, exec.size(), "ExecStart=" + std::string(std::getenv("HALVEX_AGENT_BIN")) + "\n");
  const std::string path = dir + "/halvex-agent.service";
  std::ofstream(path) << unit;
  return path;
}

TEST(Unit, VerifiesCleanly) {
  if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string dir = makeTempDir("halvex-unit");
  const std::string unit = unitForThisBuild(dir);
  // Runs from the scratch directory that holds the rewritten unit.
  const Shell r = shell("cd " + dir + " && systemd-analyze verify " + unit);
  EXPECT_EQ(r.status, 0) << r.output;
  // Unknown keys and bad values are only warned about, with status 0: any output is a finding.
  EXPECT_EQ(r.output, "");
  std::filesystem::remove_all(dir);
}

TEST(Unit, IsANotifyServiceWithItsEnvironmentFileAndAKeptSandbox) {
  const std::string unit = readFile(kUnit);
  // Each directive is searched with its newline included, and this happens before the tool check,
  // so these lines are checked even where systemd-analyze is missing.
  for (const char* line : {"Type=notify\n", "EnvironmentFile=-/etc/halvex/agent.env\n",
                           "Restart=on-failure\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
                           "ReadWritePaths=/etc/halvex\n", "StateDirectory=halvex\n", "PrivateTmp=yes\n",
                           "ProtectHome=yes\n", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n",
                           "SystemCallFilter=@system-service\n", "MemoryMax=256M\n", "User=halvex\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << "missing: " << line;
  }
  if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // --offline=true scores the unit file without a running systemd; the score is parsed from its
  // summary line.
  const Shell r = shell("systemd-analyze security --offline=true " + kUnit);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m,
                                std::regex(R"(Overall exposure level for halvex-agent\.service: (\d+\.\d))")))
      << r.output;
  // 1.1 when this was written; what is left is the network access the agent needs.
  EXPECT_LE(std::stod(m[1]), 1.5) << "the sandbox was loosened:\n" << r.output;
}

// Every HX_ variable the agent reads, from its sources.
std::set<std::string> variablesTheAgentReads() {
  std::set<std::string> names;
  // Only names inside double quotes are collected, so an HX_ name written without quotes in the
  // sources is not counted.
  const std::regex kName("\"(HX_[A-Z_]+)\"");
  // Reads every entry directly in the agent source directory; subdirectories are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(kSource + "/agent")) {
    const std::string text = readFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it)
      names.insert((*it)[1]);
  }
  return names;
}

class Package : public ::testing::Test {
 protected:
  // Builds the package once for the whole suite. A failure is kept in build_ and reported by each
  // test's SetUp instead of stopping here.
  static void SetUpTestSuite() {
    dir_ = makeTempDir("halvex-deb");
    // This build's own package configuration, written into a scratch directory.
    build_ =
        shell("cd " + dir_ + " && cpack -G DEB --config " HALVEX_BUILD_DIR "/CPackConfig.cmake -B " + dir_);
    // When several .deb files are produced, the last one listed is used.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Each test is skipped without dpkg-deb, and fails when the suite's build failed or produced no
  // package.
  void SetUp() override {
    if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    ASSERT_EQ(build_.status, 0) << build_.output;
    ASSERT_FALSE(deb_.empty()) << build_.output;
  }

  // Static members, so the single build in SetUpTestSuite serves every test in the suite.
  static std::string dir_, deb_;
  static Shell build_;
};
std::string Package::dir_, Package::deb_;
Shell Package::build_;

TEST_F(Package, HoldsTheAgentTheUnitAndTheDirectoriesWithTheirModes) {
  const Shell list = shell("dpkg-deb -c " + deb_);
  ASSERT_EQ(list.status, 0) << list.output;
  // "drwx------ root/root 0 2024-05-01 10:00 ./etc/halvex/"
  std::map<std::string, std::string> modes;
  std::istringstream in(list.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    // Fields are split on whitespace, so the path is the sixth one. Every entry, directories
    // included, must be owned by root.
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    // Keys keep tar's leading "./" and the trailing "/" of directories, matching the expected
    // table.
    modes[path] = mode;
  }
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/halvex-agent", "-rwxr-xr-x"},
      {"./lib/systemd/system/halvex-agent.service", "-rw-r--r--"},
      {"./usr/lib/sysusers.d/halvex.conf", "-rw-r--r--"},
      {"./etc/halvex/", "drwx------"},
      {"./etc/halvex/agent.env", "-rw-------"},
      {"./var/lib/halvex/", "drwx------"},
  };
  for (const auto& [path, mode] : expected) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(modes.count(path)) << list.output;
    EXPECT_EQ(modes[path], mode);
  }
  for (const auto& [path, mode] : modes) {
    // Any packaged path that contains devbroker or standin fails.
    EXPECT_FALSE(path.find("devbroker") != std::string::npos || path.find("standin") != std::string::npos)
        << "developer tools do not ship: " << path;
  }

  // The unit shipped is the one in the tree, byte for byte.
  const std::string x = dir_ + "/x";
  // Unpacks the data part into dir_/x so the files can be compared and the packaged binary run.
  ASSERT_EQ(shell("dpkg-deb -x " + deb_ + " " + x).status, 0);
  EXPECT_EQ(readFile(x + "/lib/systemd/system/halvex-agent.service"), readFile(kUnit));
  const Shell version = shell(x + "/usr/bin/halvex-agent -version");
  // Only the first line of the -version output is compared.
  EXPECT_EQ(version.output.substr(0, version.output.find('\n')), "halvex-agent " HALVEX_VERSION_TEXT);
}

TEST_F(Package, ExampleEnvironmentNamesEveryVariable) {
  const std::string x = dir_ + "/env";
  ASSERT_EQ(shell("dpkg-deb -x " + deb_ + " " + x).status, 0);
  const std::string env = readFile(x + "/etc/halvex/agent.env");
  const auto names = variablesTheAgentReads();
  // A minimum of nine names guards against an empty scan, which would let the loop below pass
  // without checking anything.
  ASSERT_GE(names.size(), 9u);
  for (const auto& name : names) {
    // A name counts when it begins a line, either set or commented out with a single #.
    EXPECT_TRUE(std::regex_search(env, std::regex("(^|\n)#?" + name + "=")))
        << name << " is not in agent.env";
  }
  // Each variable has a comment above it, and the build's defaults are filled in.
  EXPECT_EQ(env.find('@'), std::string::npos) << env;
  std::istringstream in(env);
  std::string previous;
  // previous is updated after each line, so it always holds the line directly above the one being
  // checked.
  for (std::string line; std::getline(in, line); previous = line) {
    if (line.find("HX_") == 0 || line.find("#HX_") == 0) {
      EXPECT_TRUE(previous.starts_with("# ")) << line << " has no comment";
    }
  }
}

TEST_F(Package, ControlDataDeclaresScriptsConffileAndDependencies) {
  const Shell info = shell("dpkg-deb -I " + deb_);
  ASSERT_EQ(info.status, 0) << info.output;
  // The dependency names are searched anywhere in the info output, so version constraints after
  // them are allowed.
  for (const char* field : {"Package: halvex-agent", "Version: " HALVEX_VERSION_TEXT, "Architecture: amd64",
                            "Section: net", "ca-certificates", "libssl3", "libcurl4", "libsystemd0"}) {
    EXPECT_NE(info.output.find(field), std::string::npos) << field << "\n" << info.output;
  }
  // The long description is wrapped text, not a CMake list joined with semicolons.
  EXPECT_EQ(info.output.find("\n  ;"), std::string::npos) << info.output;
  const std::string c = dir_ + "/control";
  ASSERT_EQ(shell("dpkg-deb -e " + deb_ + " " + c).status, 0);
  // The environment file is the only conffile, so dpkg keeps an edited copy on upgrade.
  EXPECT_EQ(readFile(c + "/conffiles"), "/etc/halvex/agent.env\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const auto perms = std::filesystem::status(c + "/" + script).permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    // sh -n parses each maintainer script without running it.
    EXPECT_EQ(shell("sh -n " + c + "/" + script).status, 0);
  }
  const std::string postinst = readFile(c + "/postinst");
  EXPECT_NE(postinst.find("chown halvex:halvex /etc/halvex /var/lib/halvex"), std::string::npos);
  // The word "enable" must not appear anywhere in postinst.
  EXPECT_EQ(postinst.find("enable"), std::string::npos)
      << "a first install must not start an unenrolled agent";
}

}  // namespace
}  // namespace halvex::testing
