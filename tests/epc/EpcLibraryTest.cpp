/*
 * Tests EpcEvaluator, which decides whether one comma-separated policy holds on a computer. Most
 * tests point a SystemProbe at a fake tree of /proc, /sys, /etc, the dpkg status file and ClamAV
 * signatures under a temporary folder. The fixture writes that tree, and holds() builds a new
 * probe and evaluator on every call, so files a test changes between calls are read again. Other
 * tests cover OS release files per distribution and compareVersions. The live tests load the built
 * library with dlopen and check the real machine: its processes, a zombie, and a digest read that
 * must stop at a bound.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "epc/library/EpcEvaluator.h"
#include "epc/library/PolicyFields.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/Programs.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using epclib::EpcEvaluator;
using epclib::SystemProbe;
using std::string;

// A computer in a folder: /proc, /sys, /etc, the package database and the ClamAV
// signatures of a machine with ClamAV and ufw, joined to a Kerberos realm.
class EpcLibrary : public ::testing::Test {
  protected:
    // Process 100 is matched by its comm. Process 200 has an empty cmdline. Process 201's comm is
    // python3 but its first argument is the helper, which the process cases match by name.
    void SetUp() override {
        put("proc/100/comm", "clamonacc\n");
        // cmdline arguments end in NUL bytes, so the length counts them: 19 + 1 + 8 + 1 = 29.
        // Without the explicit length, the string would stop at the first NUL.
        put("proc/100/cmdline", string("/usr/sbin/clamonacc\0--fdpass\0", 29));
        put("proc/200/comm", "kworker/0:1\n");
        put("proc/200/cmdline", "");
        put("proc/201/comm", "python3\n");
        // 22 + 1 + 2 + 1 = 26 bytes.
        put("proc/201/cmdline", string("/usr/bin/ticket-helper\0-x\0", 26));
        // "self" is a file here, not a numbered folder, so a scan of proc has to pass over it.
        put("proc/self", "not a process folder");
        put("proc/sys/kernel/hostname", "desk\n");
        // "(none)" is a domainname value, and the USERDOMAIN cases require that it never counts as
        // a domain.
        put("proc/sys/kernel/domainname", "(none)\n");
        put("etc/hosts", "127.0.0.1 localhost\n10.0.0.5 desk.corp.example.com desk\n");
        put("etc/krb5.conf", "[libdefaults]\n  default_realm = CORP.EXAMPLE.COM\n");
        put("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12.5\"\n");
        put("etc/ufw/ufw.conf", "# firewall\nENABLED=yes\nLOGLEVEL=low\n");
        put("sys/module/nf_tables/refcnt", "2\n");
        put("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8051-B4C04F4A3532\n");
        put("var/lib/dpkg/status",
            "Package: clamav\nStatus: install ok installed\nVersion: 1.0.7+dfsg-1~deb12u1\n\n"
            "Package: ufw\nStatus: install ok installed\nVersion: 0.36.2-1\n\n"
            "Package: firewalld\nStatus: deinstall ok config-files\nVersion: 1.3.0-1\n");
        put("var/lib/clamav/daily.cld", "ClamAV-VDB");
        // Two days plus 600 seconds keeps the signatures past two full days, so the "<,2"
        // signature-age case fails.
        ageFile("var/lib/clamav/daily.cld", 2 * 86400 + 600);
        put("files/data.bin", "abc");
        // The file is 72 hours old: ">,2,d" holds, "<,2,d" fails and "<,100,h" holds.
        ageFile("files/data.bin", 3 * 86400);
        fs::create_directories(root_ / "files/folder");
        // The test CA becomes the bundle's certificate, which makes the "Gantrel Test CA" issuer
        // cases hold.
        fs::copy_file(test::applianceCertificate().caFile, root_ / "etc/ca-bundle.pem");
    }

    // Each field moves one place the probe reads into the tree. The lib/modules folder does not
    // exist until the firewall test writes it. The second certificate store is missing on purpose,
    // and the probe must simply find nothing there.
    SystemProbe::Roots roots() const {
        SystemProbe::Roots r;
        r.proc = root_ / "proc";
        r.sys = root_ / "sys";
        r.etc = root_ / "etc";
        r.dpkgStatus = root_ / "var/lib/dpkg/status";
        r.clamavDatabase = root_ / "var/lib/clamav";
        r.kernelModules = root_ / "lib/modules";
        r.commandFolders = {root_ / "usr/bin"};
        r.certificateStores = {root_ / "etc/ca-bundle.pem", root_ / "no-such-folder"};
        r.home = root_ / "home";
        return r;
    }
    // No probe or evaluator outlives a call, so nothing read earlier carries over.
    bool holds(const string& policy) const {
        return EpcEvaluator(SystemProbe(roots())).evaluate(policy);
    }
    void put(const string& path, const string& content) {
        fs::create_directories(fs::path(root_ / path).parent_path());
        test::writeFile(root_ / path, content);
    }
    // Access and modification times are both set to now minus seconds. An ASSERT inside a helper
    // returns only from the helper: the test goes on, marked as failed.
    void ageFile(const string& path, time_t seconds) {
        const time_t then = std::time(nullptr) - seconds;
        const utimbuf times{then, then};
        ASSERT_EQ(::utime((root_ / path).c_str(), &times), 0);
    }
    // FILE and DIRECTORY accept only absolute paths, so the cases build them with this helper.
    string at(const string& path) const { return root_ / path; }

    test::TempDir root_;
};

TEST_F(EpcLibrary, EachKindIsJudgedOnTheComputer) {
    // The file holds the three bytes "abc", so "=,3" holds while ">,3" and "<=,2" fail. An unknown
    // comparison such as "~", a missing value or an unknown unit such as "weeks" makes the
    // condition fail instead of being skipped. Age bounds far beyond any real age, in either
    // direction, still give the plain answer. Size, age and hash conditions must all hold
    // together.
    const string file = at("files/data.bin");
    // SHA-256, SHA-1 and MD5 of "abc".
    const string sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    // The OS is 12.5, and its parts compare as numbers, so 5 is less than 10. An empty operator
    // fails. Domains come from the Kerberos realm or the hosts entry, compared without regard to
    // case or a trailing dot. Equipment IDs compare to product_uuid without regard to case, and
    // any listed value may match. The ClamAV package version 1.0.7+dfsg-1~deb12u1 compares equal
    // to 1.0.7, so ">,1.0.7" fails. The firewalld entry is deinstalled and no nftables package is
    // listed, so neither counts. An empty issuer never matches.
    const struct {
        string policy;
        bool holds;
    } cases[] = {
        {"PROCESS,p1,clamonacc", true},
        {"process,p1,ClamOnAcc", true},
        {"PROCESS,p1,ticket-helper", true},  // by its first argument
        {"PROCESS,p1,firefox", false},
        {"PROCESS,p1,", false},
        {"FILE,f1," + file, true},
        {"FILE,f1," + at("files/missing"), false},
        {"FILE,f1," + at("files/folder"), false},
        {"FILE,f1,files/data.bin", false},  // relative: not a path of this computer
        {"FILE,f1," + file + ",=,3", true},
        {"FILE,f1," + file + ",>,3", false},
        {"FILE,f1," + file + ",<=,2", false},
        {"FILE,f1," + file + ",~,3", false},  // no such comparison
        {"FILE,f1," + file + ",>,", false},
        {"FILE,f1," + file + ",,,>,2,d", true},
        {"FILE,f1," + file + ",,,<,2,d", false},
        {"FILE,f1," + file + ",,,<,100,h", true},
        {"FILE,f1," + file + ",,,<,2,weeks", false},
        {"FILE,f1," + file + ",,,<,1000000000000000,d", true},  // beyond any age
        {"FILE,f1," + file + ",,,>,-200000000000000000,m", true},
        {"FILE,f1," + file + ",,,,,," + sha256, true},
        {"FILE,f1," + file + ",,,,,,a9993e364706816aba3e25717850c26c9cd0d89d", true},
        {"FILE,f1," + file + ",,,,,,900150983cd24fb0d6963f7d28e17f72", true},
        {"FILE,f1," + file + ",,,,,,900150983cd24fb0d6963f7d28e17f73", false},
        {"FILE,f1," + file + ",,,,,,WINDOWS_CATALOG", false},
        {"FILE,f1," + file + ",=,3,>,1,d," + sha256, true},
        {"DIRECTORY,d1," + at("files/folder"), true},
        {"DIRECTORY,d1," + file, false},
        {"OSVERSION,o1,>=,12", true},
        {"OSVERSION,o1,>,12.4", true},
        {"OSVERSION,o1,<,12.10", true},  // 12.5 before 12.10
        {"OSVERSION,o1,=,12.5", true},
        {"OSVERSION,o1,>=,13", false},
        {"OSVERSION,o1,,12", false},
        {"USERDOMAIN,u1,corp.example.com", true},
        {"USERDOMAIN,u1,CORP.EXAMPLE.COM.", true},
        {"USERDOMAIN,u1,other.example.com", false},
        {"USERDOMAIN,u1,(none)", false},
        {"EQUIPMENTID,e1,4c4c4544-0042-3510-8051-b4c04f4a3532", true},
        {"EQUIPMENTID,e1,OTHER,4C4C4544-0042-3510-8051-B4C04F4A3532", true},
        {"EQUIPMENTID,e1,OTHER", false},
        {"OPSWATAV,a1,,ClamAV,ClamAV,>=,1.0.0,<=,3", true},
        {"OPSWATAS,a1,,Cisco,,>=,1.0.7", true},
        {"OPSWATAV,a1,,,,>,1.0.7", false},
        {"OPSWATAV,a1,,,,,,<,2", false},  // signatures two days old
        {"OPSWATAV,a1,,,,,,,,,,TRUE", true},
        {"OPSWATAV,a1,,,,,,,,<,7", false},  // the last scan is known nowhere
        {"OPSWATAV,a1,,Sophos,", false},
        {"OPSWATPFW,w1,,,ufw,>=,0.36", true},
        {"OPSWATPFW,w1,,Canonical,,<,0.36", false},
        {"OPSWATPFW,w1,,,firewalld", false},
        {"OPSWATPFW,w1,,,nftables", false},
        {"CERTIFICATE,c1,,TRUE,,Gantrel Test CA", true},
        {"CERTIFICATE,c1,,FALSE,,CN=Gantrel Test CA", true},
        {"CERTIFICATE,c1,,TRUE,,Other CA", false},
        {"CERTIFICATE,c1,,TRUE,,", false},
        {"REGISTRY,r1,HKLM\\Software\\Vendor,Value,=,1", false},
        {"", false},
        {",,,,,,,,,,,,,,", false},
        {"NOSUCHKIND,x,y", false},
        {"PROCESS", false},
    };
    // Each failure prints its policy, since one loop covers every case.
    for (const auto& c : cases) EXPECT_EQ(holds(c.policy), c.holds) << c.policy;
}

// An issuer of several parts, a comma and a letter outside ASCII among them, named whole
// in either form or by its common name.
TEST_F(EpcLibrary, AWholeIssuerNameHoldsItsCommas) {
    test::TempDir made;
    // Makes a self-signed CA whose UTF-8 subject has a comma inside its organization. Appending it
    // leaves the bundle with two certificates.
    test::Process openssl(test::programPath("openssl"),
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", made / "key.pem", "-out", made / "ca.pem", "-days",
                           "2", "-utf8", "-subj", "/C=US/O=Ex\xc3\xa4mple, Inc./CN=Multi Part CA"});
    ASSERT_EQ(openssl.wait(std::chrono::seconds(30)), 0) << openssl.standardError();
    put("etc/ca-bundle.pem",
        test::readFile(at("etc/ca-bundle.pem")) + test::readFile(made / "ca.pem"));
    // Both the slash form and the comma form with an escaped comma name the whole subject, and
    // case is ignored only for ASCII letters. A subject with a part missing or changed fails, and
    // so does an unescaped comma inside O, while the common name alone holds.
    const struct {
        string issuer;
        bool holds;
    } cases[] = {
        {"/C=US/O=Ex\xc3\xa4mple, Inc./CN=Multi Part CA", true},
        {"/c=us/o=EX\xc3\xa4MPLE, inc./cn=multi part ca", true},
        {"CN=Multi Part CA,O=Ex\xc3\xa4mple\\, Inc.,C=US", true},
        {"Multi Part CA", true},
        {"Multi Part CA,a field after it", true},
        {"/C=US/O=Other, Inc./CN=Multi Part CA", false},
        {"/C=US/CN=Multi Part CA", false},  // not the whole name
        {"CN=Multi Part CA", false},
        {"CN=Multi Part CA,O=Ex\xc3\xa4mple,C=US", false},
        {"/CN=Gantrel Test CA", true},  // the bundle's other certificate
    };
    for (const auto& c : cases)
        EXPECT_EQ(holds("CERTIFICATE,c1,,TRUE,," + c.issuer), c.holds) << c.issuer;
}

TEST_F(EpcLibrary, TheKeptIdentifierStandsInForAnUnreadableFirmwareUuid) {
    // Without the firmware UUID and without a kept identifier, no equipment ID matches.
    fs::remove(at("sys/class/dmi/id/product_uuid"));
    EXPECT_FALSE(holds("EQUIPMENTID,e1,ABC"));
    // The kept identifier under home now stands in, and "abc" still matches "ABC" because case is
    // ignored.
    put("home/.halvorn/orvane-uuid", "ABC");
    EXPECT_TRUE(holds("EQUIPMENTID,e1,abc"));
}

// A firewall counts when its rules can be in force: its package installed and enabled,
// and the kernel's packet filter in use (a loaded module with users, or one built in).
TEST_F(EpcLibrary, AFirewallCountsOnlyWhileItsKernelFilterIsInUse) {
    // The fixture starts with ufw installed, ufw.conf enabled and nf_tables used twice.
    const string ufw = "OPSWATPFW,w1,,,ufw";
    EXPECT_TRUE(holds(ufw));
    // A refcnt of 0 means the module is loaded with no users.
    put("sys/module/nf_tables/refcnt", "0\n");
    EXPECT_FALSE(holds(ufw));  // enabled for the next boot, nothing loaded now
    // Any filter module with users is enough; this one is ip_tables.
    put("sys/module/ip_tables/refcnt", "1\n");
    EXPECT_TRUE(holds(ufw));  // the legacy iptables
    const string removed = "Package: ufw\nStatus: deinstall ok config-files\nVersion: 0.36.2-1\n";
    put("var/lib/dpkg/status", removed);
    EXPECT_FALSE(holds(ufw));  // ufw.conf left behind by a removed package

    // nftables needs its package installed, its service enabled under sysinit.target.wants and
    // nf_tables in use. This step gives it the first two but a refcnt of 0, so it does not count
    // yet.
    put("var/lib/dpkg/status",
        "Package: nftables\nStatus: install ok installed\n"
        "Version: 1.0.6-2+deb12u2\n");
    put("sys/module/nf_tables/refcnt", "0\n");
    put("etc/systemd/system/sysinit.target.wants/nftables.service", "");
    EXPECT_FALSE(holds("OPSWATPFW,w1,,,nftables"));
    put("sys/module/nf_tables/refcnt", "3\n");
    // The package version 1.0.6-2+deb12u2 compares equal to 1.0.6, so ">=" holds and ">" fails.
    EXPECT_TRUE(holds("OPSWATPFW,w1,,Netfilter,nftables,>=,1.0.6"));
    EXPECT_FALSE(holds("OPSWATPFW,w1,,,nftables,>,1.0.6"));

    // Built into the kernel: no refcnt, listed among the kernel's built-in modules.
    fs::remove_all(at("sys/module/nf_tables"));
    // With the module folder gone, the filter counts as in use only if the kernel lists it as
    // built in.
    EXPECT_FALSE(holds("OPSWATPFW,w1,,,nftables"));
    // The release read from osrelease picks the folder lib/modules/6.1.0-test, whose
    // modules.builtin must list nf_tables.ko.
    put("proc/sys/kernel/osrelease", "6.1.0-test\n");
    put("lib/modules/6.1.0-test/modules.builtin",
        "kernel/net/ipv4/tcp_cubic.ko\nkernel/net/netfilter/nf_tables.ko\n");
    EXPECT_TRUE(holds("OPSWATPFW,w1,,,nftables"));
    // A built-in filter is not enough on its own; the enabled service is still required.
    fs::remove(at("etc/systemd/system/sysinit.target.wants/nftables.service"));
    EXPECT_FALSE(holds("OPSWATPFW,w1,,,nftables"));
}

// The release each system reports, compared in full: the files as those systems ship
// them, os-release in /etc or only in /usr/lib.
TEST(EpcLibraryOsVersion, TheFullReleaseOfEachSystemIsCompared) {
    // Debian gives only the major release in VERSION_ID and the full one in debian_version. Ubuntu
    // gives the point release in VERSION and "bookworm/sid" in debian_version, which is ignored.
    // Fedora ships os-release only under usr/lib. A rolling release has no version, so every
    // comparison fails. "=,12" holds against 12.11, since a shorter version matches the release
    // line.
    const struct System {
        string name;
        std::map<string, string> files;
        std::vector<std::pair<string, bool>> cases;
    } systems[] = {
        {"Debian 12.11",
         {{"etc/os-release",
           "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"
           "VERSION=\"12 (bookworm)\"\nID=debian\n"},
          {"etc/debian_version", "12.11\n"}},
         {{">=,12.5", true},
          {"=,12.11", true},
          {"<,12.1", false},
          {">,12.10", true},
          {"<,12.12", true},
          {"=,12", true},  // the whole release line
          {">,12", false},
          {"<=,12", true},
          {"<,13", true},
          {">=,13", false}}},
        {"Ubuntu 22.04.3",
         {{"etc/os-release",
           "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nVERSION=\"22.04.3 LTS (Jammy "
           "Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n"},
          {"etc/debian_version", "bookworm/sid\n"}},
         {{"=,22.04.3", true},
          {">,22.04.2", true},
          {"<,22.04.4", true},
          {"=,22.04", true},
          {">=,23.04", false},
          {"=,12", false}}},
        {"Fedora 39",
         {{"usr/lib/os-release",
           "NAME=\"Fedora Linux\"\nVERSION=\"39 (Workstation Edition)\"\nID=fedora\n"
           "VERSION_ID=39\n"}},
         {{"=,39", true}, {">=,38", true}, {"<,39", false}, {"=,39.0", true}, {">,39.0", false}}},
        {"a rolling release",
         {{"etc/os-release", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n"}},
         {{">=,0", false}, {"<,9999", false}, {"=,rolling", false}}},
    };
    for (const System& system : systems) {
        test::TempDir root;
        // etc is created for every system, including Fedora, whose os-release sits elsewhere, so
        // the etc root always exists.
        fs::create_directories(root / "etc");
        for (const auto& [path, content] : system.files) {
            fs::create_directories(fs::path(root / path).parent_path());
            test::writeFile(root / path, content);
        }
        // Only etc is set; the other roots keep their defaults.
        SystemProbe::Roots roots;
        roots.etc = root / "etc";
        const EpcEvaluator evaluator{SystemProbe(roots)};
        for (const auto& [condition, holds] : system.cases)
            EXPECT_EQ(evaluator.evaluate("OSVERSION,o1," + condition), holds)
                << system.name << ": " << condition;
    }
}

// Parts compare as numbers, so 10 > 9, and a missing part counts as zero, so 1.0 equals 1.0.0.
TEST(EpcLibraryVersions, PartsCompareAsNumbers) {
    EXPECT_GT(epclib::compareVersions("10.0", "9.1"), 0);
    EXPECT_EQ(epclib::compareVersions("1.0", "1.0.0"), 0);
    // An epoch such as "2:", a "+" suffix and a "~" suffix do not count.
    EXPECT_EQ(epclib::compareVersions("2:1.0.7+dfsg-1", "1.0.7+dfsg"), 0);
    EXPECT_EQ(epclib::compareVersions("1.0.7", "1.0.7+dfsg-1~deb12u1"), 0);
    // A trailing letter attached to the last part does count: 1.0.7a comes after 1.0.7.
    EXPECT_LT(epclib::compareVersions("1.0.7", "1.0.7a"), 0);
}

// The built library as the agent opens it, on this very computer.
TEST(EpcLibraryLive, TheBuiltLibraryChecksThisComputer) {
    // The library exports Evaluate, which takes one policy as a C string and returns 1 when it
    // holds and 0 otherwise.
    const string path = string(GANTREL_BUILD_DIR) + "/lib/orvane-gantrel/libFerrowickEpc.so";
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    // The signature given here must match the export, or the calls below are undefined.
    const auto evaluate = reinterpret_cast<int32_t (*)(const char*)>(::dlsym(handle, "Evaluate"));
    ASSERT_NE(evaluate, nullptr);

    test::TempDir folder;
    test::writeFile(folder / "made", "made by the test");
    // The test's own comm names this running process without its trailing newline, so a PROCESS
    // policy naming it must hold.
    const string self = [] {
        string comm = test::readFile("/proc/self/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        return comm;
    }();
    EXPECT_EQ(evaluate(("PROCESS,p," + self).c_str()), 1) << self;
    // "made by the test" is 16 bytes long.
    EXPECT_EQ(evaluate(("FILE,f," + folder / "made" + ",=,16").c_str()), 1);
    EXPECT_EQ(evaluate(("DIRECTORY,d," + folder.path()).c_str()), 1);
    EXPECT_EQ(evaluate(("FILE,f," + folder / "gone").c_str()), 0);
    // Registry policies never hold here.
    EXPECT_EQ(evaluate("REGISTRY,r,HKLM\\Software"), 0);
    EXPECT_EQ(evaluate(""), 0);
    // A null policy gives 0 rather than a crash.
    EXPECT_EQ(evaluate(nullptr), 0);
    // Nothing stops at an unknown kind, a missing field or a very long policy.
    EXPECT_EQ(evaluate(string(100000, ',').c_str()), 0);
    // A name of 5000 'a' is a relative path, so it fails like any relative path.
    EXPECT_EQ(evaluate(("FILE,f," + string(5000, 'a')).c_str()), 0);
    ::dlclose(handle);
}

// Processes this test starts, found on this computer by their programs' whole names.
TEST(EpcLibraryLive, ProcessesAreFoundByTheirProgramsAndScripts) {
    // The three programs are found by three routes: a script run through its #! line, a script
    // behind interpreter options, and a program reached through a symlink. The program's name is
    // longer than the kernel's 15-character comm, so the whole name has to come from beyond comm.
    test::TempDir folder;
    const string script = folder / "backup-agent-daemon.sh";
    test::writeFile(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    const string python = folder / "ticket-sync-service.py";
    test::writeFile(python, "import time\nwhile True:\n    time.sleep(1)\n");
    const string program = folder / "long-named-sleeper-program";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
    // The link's short name is what comm and argv[0] show, while the policy names the file it
    // points to.
    fs::create_symlink(program, folder / "nap");

    // Each Process keeps its child running for the loop below.
    test::Process shell(script, {});                                                // through #!
    test::Process interpreted("/usr/bin/python3", {"-u", "-W", "ignore", python});  // options
    test::Process linked(folder / "nap", {"30"});  // comm and argv[0] name the link
    const EpcEvaluator evaluator;
    // eventually retries, since a process just started may not show in /proc yet.
    for (const string name :
         {"backup-agent-daemon.sh", "ticket-sync-service.py", "long-named-sleeper-program"})
        EXPECT_TRUE(test::eventually([&] { return evaluator.evaluate("PROCESS,p," + name); }))
            << name;
    // "ignore" appears only as the value of -W, and an option's value is not a program.
    EXPECT_FALSE(evaluator.evaluate("PROCESS,p,ignore"));  // an option's value

    // A child that has ended but is not yet reaped is no running process.
    int pipe[2];
    // The child blocks on this pipe until the parent closes its write end. That holds the child
    // alive under its new name until the first check has passed.
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its own copy of the write end so that its read sees end of file once the
    // parent closes the other copy.
    if (child == 0) {
        ::close(pipe[1]);
        ::prctl(PR_SET_NAME, "gantrel-zombie");
        char byte;
        (void)!::read(pipe[0], &byte, 1);
        ::_exit(0);
    }
    ::close(pipe[0]);
    EXPECT_TRUE(test::eventually([&] { return evaluator.evaluate("PROCESS,p,gantrel-zombie"); }));
    ::close(pipe[1]);
    // State Z in /proc/<pid>/stat shows the child has exited but has not been reaped by waitpid.
    const string stat = "/proc/" + std::to_string(child) + "/stat";
    EXPECT_TRUE(
        test::eventually([&] { return test::readFile(stat).find(") Z ") != string::npos; }));
    // A zombie keeps its pid and name, yet it must not count as running.
    EXPECT_FALSE(evaluator.evaluate("PROCESS,p,gantrel-zombie"));
    ::waitpid(child, nullptr, 0);
}

// /proc/self/pagemap reports size 0 and reads hundreds of GiB: its digest stops being
// read at the bound and is a miss at once, never a wait of minutes on the main thread.
TEST(EpcLibraryLive, ADigestStopsReadingAtItsBound) {
    // -1 means no answer yet. The shared_ptr keeps the atomic alive for the detached thread even
    // if the test returns first.
    auto answer = std::make_shared<std::atomic<int>>(-1);
    const auto start = std::chrono::steady_clock::now();
    // Detached: were the bound gone, the test fails in time instead of waiting it out.
    std::thread([answer] {
        *answer = EpcEvaluator().evaluate("FILE,f,/proc/self/pagemap,,,,,," + string(64, 'a'));
    }).detach();
    // An answer of 0 or 1 ends the wait; after 60 seconds without one, the test fails instead of
    // waiting for the thread.
    ASSERT_TRUE(test::eventually([&] { return *answer >= 0; }, std::chrono::seconds(60)));
    // A digest never computed is a miss, which gives 0.
    EXPECT_EQ(*answer, 0);
    // Reading the whole file would take many minutes; the margin is for a sanitizer build
    // on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace gantrel
