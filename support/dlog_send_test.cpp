/*
 * Tests for the debug logger and the error-log line, each scenario run in a forked child so that
 * the logger's process-wide state starts fresh every time. in_child forks, gives the body a checks
 * object that records mismatches as text, and passes that text back through a pipe; an empty
 * string means the scenario passed. receiver binds a UDP socket on a loopback address and reads
 * the datagrams the logger sends, splitting off the 4-byte sequence number. Table tests cover how
 * DLOG_TARGET and the default level combine, and how the level signals move dlog_level; the other
 * tests cover the wire format, the level-0 text, printing at level 17, errno and the time-zone
 * handling of syslog reports.
 */
#include "support/dlog_send.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_process.h"
#include "support/test_syslog.h"

// The logger is process-wide state: every scenario runs in a child of its
// own, started from the untouched state, and reports what went wrong.

namespace {

// Collects every mismatch instead of stopping at the first, so one child run reports all its
// failures at once.
class checks {
public:
    template <class A, class B>
    void eq(const A &got, const B &want, const std::string &what)
    {
        // Needs == and << for both types; a std::string compared with a string literal works
        // through std::string's own ==.
        if (!(got == want)) {
            std::ostringstream s;
            s << what << ": got [" << got << "] want [" << want << "]\n";
            failures_ += s.str();
        }
    }
    const std::string &failures() const { return failures_; }

private:
    std::string failures_;
};

std::string in_child(const std::function<void(checks &)> &body)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    // Flushes stdio before forking so that output already buffered is not written twice, once by
    // each process.
    fflush(nullptr);
    pid_t pid = test_fork();
    if (pid == 0) {
        // The child keeps only the write end and sends its failure text through it before exiting.
        close(p[0]);
        checks c;
        body(c);
        const std::string &f = c.failures();
        if (write(p[1], f.data(), f.size()) < 0)
            _exit(2);
        // _exit skips atexit handlers, among them the logger's dlog_close, and skips flushing the
        // stdio buffers the child inherited.
        _exit(0);
    }
    // The parent must close its copy of the write end, or read would never see end of file and the
    // loop would block.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal (for example the alarm in the zone test) or exiting with 2 after a
    // failed write is reported here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "child ended abnormally\n";
    return out;
}

// A UDP socket bound to a loopback address.
class receiver {
public:
    // Port 0 lets the kernel choose a free port, which getsockname then reads back; ok_ is false
    // when bind fails, as when a fixed port is taken.
    explicit receiver(const char *address = "127.0.0.1", int port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~receiver() { close(fd_); }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // The next datagram already queued, or "none". Loopback datagrams are
    // queued before sendto returns.
    std::string next(uint32_t *sequence = nullptr)
    {
        // Larger than any UDP datagram, so nothing is cut.
        char buf[70000];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // With MSG_DONTWAIT an empty queue gives -1 at once; anything shorter than the sequence
        // number also counts as none.
        if (n < 4)
            return "none";
        if (sequence != nullptr)
            memcpy(sequence, buf, 4);  // host byte order
        return std::string(buf + 4, size_t(n) - 4);
    }

private:
    int fd_;
    int port_ = 0;
    bool ok_ = false;
};

void set_target(const char *value)
{
    if (value == nullptr)
        unsetenv("DLOG_TARGET");
    else
        setenv("DLOG_TARGET", value, 1);
}

// A loopback address of this process's own, so that concurrent runs of
// this test do not share the default port.
std::string own_loopback()
{
    unsigned p = unsigned(getpid());
    return "127." + std::to_string((p >> 8) & 255) + "." + std::to_string(p & 255) + ".7";
}

// level is the dlog_level expected after init_dlogger; parsed is the expected result of a later
// dlog_parse_target call.
struct target_case {
    std::string target;  // "-" for unset; "@" is replaced by a receiver
    int default_level;
    int level;
    bool parsed;
    bool at_receiver;  // a level-2 message arrives there
};

TEST(DlogTarget, Table)
{
    // Worked rows: {"@", 5} parses, so the level becomes 9; {"@", 12} keeps 12, as a default above
    // 9 wins; {"@", 17} prints rather than sends; {"1.2.3", 5} gives sscanf only 3 fields, so the
    // default 5 holds with the loopback target; {"", 5} is silenced by the parse but then set to 5
    // by init_dlogger.
    const target_case cases[] = {
        {"-", -1, -1, false, false},   {"-", 5, 5, false, false},
        {"-", 12, 12, false, false},   {"-", 17, 17, false, false},
        {"", 5, 5, false, false},      {"@", -1, 9, true, true},
        {"@", 5, 9, true, true},       {"@", 12, 12, true, true},
        {"@", 17, 17, true, false},    {"1.2.3", 5, 5, false, false},
        {"x", 5, 5, false, false},     {"1.2.3", -1, -1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target + " default " + std::to_string(c.default_level));
        EXPECT_EQ(in_child([&](checks &k) {
                      receiver r;
                      std::string t = c.target == "@" ? "127.0.0.1:" + std::to_string(r.port())
                                                      : c.target;
                      set_target(c.target == "-" ? nullptr : t.c_str());
                      // Level 17 prints to standard output, which would mix with the test's own
                      // output.
                      if (c.level == 17)
                          freopen("/dev/null", "w", stdout);
                      init_dlogger(c.default_level, 0, 0);
                      k.eq(int(dlog_level), c.level, "level");
                      dlog_message("<0>zero");
                      dlog_message("hello");
                      // Only the first datagram is checked: "<0>zero" is sent before "hello".
                      k.eq(r.next(), c.at_receiver ? "<0>zero" : "none", "first datagram");
                      // The level-0 text is kept unless the message returns early at -1 or is
                      // printed at 17.
                      k.eq(dlog_level0_text == nullptr, c.level == -1 || c.level == 17,
                           "level-0 text absent");
                      set_target(c.target == "-" ? nullptr : t.c_str());
                      // Calling it again must give the same verdict as during init_dlogger.
                      k.eq(dlog_parse_target(), c.parsed ? 1 : 0, "parse result");
                  }),
                  "");
    }
}

TEST(DlogTarget, AddressBytesAndDefaultPort)
{
    // Asymmetric address bytes catch a wrong byte order; without a port
    // the datagram goes to 2300.
    EXPECT_EQ(in_child([](checks &k) {
                  std::string address = own_loopback();
                  // A fixed port on this process's own loopback address checks the default port
                  // 2300 without clashing with concurrent runs.
                  receiver r(address.c_str(), 2300);
                  if (!r.ok())
                      return;  // the port is taken on this host: nothing to check
                  set_target(address.c_str());
                  init_dlogger(-1, 0, 0);
                  dlog_message("m");
                  k.eq(r.next(), "m", "datagram at port 2300");
              }),
              "");
    EXPECT_EQ(in_child([](checks &k) {
                  // Bytes 200, 1, 2 differ, so an address sent with its bytes reversed would miss
                  // the receiver.
                  receiver r("127.200.1.2");
                  set_target(("127.200.1.2:" + std::to_string(r.port())).c_str());
                  init_dlogger(0, 0, 0);
                  dlog_message("m");
                  k.eq(r.next(), "m", "datagram");
              }),
              "");
    // Never started: the first message reads the target itself.
    EXPECT_EQ(in_child([](checks &k) {
                  receiver r;
                  set_target(("127.0.0.1:" + std::to_string(r.port())).c_str());
                  // target_set is still false, so dlog_message parses DLOG_TARGET itself, which
                  // sets level 9; "<9>" passes at 9.
                  dlog_message("<9>first");
                  k.eq(r.next(), "<9>first", "datagram");
                  k.eq(int(dlog_level), 9, "level");
              }),
              "");
    EXPECT_EQ(in_child([](checks &k) {
                  set_target(nullptr);
                  // With DLOG_TARGET unset the parse sets -1, and the message returns before any
                  // level-0 text is kept.
                  dlog_message("<0>x");
                  k.eq(int(dlog_level), -1, "level");
                  k.eq(dlog_level0_text == nullptr, true, "no level-0 text");
              }),
              "");
}

TEST(DlogWire, SequenceNumbersPrefixesAndLength)
{
    EXPECT_EQ(in_child([](checks &k) {
                  receiver r;
                  set_target(("127.0.0.1:" + std::to_string(r.port())).c_str());
                  init_dlogger(-1, 0, 0);
                  // Starts at 99 so that a datagram that never filled in the number would show.
                  uint32_t seq = 99;
                  dlog_message("<3>x %d", 1);
                  k.eq(r.next(&seq), "<3>x 1", "prefix kept, no NUL");
                  k.eq(seq, 0u, "first sequence number");
                  // 'a' - '0' is 97 - 48 = 49, above 9: filtered, yet it takes sequence number 1.
                  dlog_message("<a>filtered");  // level 49
                  // text[2] is '0', not '>', so this has no prefix and gets level 2, with sequence
                  // 2.
                  dlog_message("<10>y");        // no prefix: level 2
                  k.eq(r.next(&seq), "<10>y", "unprefixed");
                  k.eq(seq, 2u, "gap after a filtered message");
                  // ' ' - '0' is 32 - 48 = -16, which passes any level from -16 up; sequence 3.
                  dlog_message("< >z");  // level -16 always passes
                  k.eq(r.next(&seq), "< >z", "negative level");
                  // text[1] is the NUL, so the check stops before reading text[2]; level 2,
                  // sequence 4.
                  dlog_message("<");  // shorter than a prefix
                  k.eq(r.next(&seq), "<", "lone '<'");
                  std::string big(20000, 'q');
                  dlog_message("%s", big.c_str());
                  // 20000 characters are cut to the 16378 that fit before the NUL in the
                  // datagram's text area.
                  k.eq(r.next(&seq), std::string(16378, 'q'), "cut to 16378");
                  k.eq(seq, 5u, "sequence");
                  k.eq(r.next(), "none", "nothing else");
              }),
              "");
}

TEST(DlogLevel0, KeptReplacedAndSkipped)
{
    EXPECT_EQ(in_child([](checks &k) {
                  receiver r;
                  set_target(("127.0.0.1:" + std::to_string(r.port())).c_str());
                  init_dlogger(-1, 0, 0);
                  dlog_message("<0>first %s", "error");
                  k.eq(std::string(dlog_level0_text), "first error", "kept without prefix");
                  dlog_message("<0>second");
                  k.eq(std::string(dlog_level0_text), "second", "replaced");
                  dlog_message("<1>other");
                  k.eq(std::string(dlog_level0_text), "second", "other levels leave it");
                  dlog_level = -1;
                  dlog_message("<0>silent");
                  k.eq(std::string(dlog_level0_text), "second", "not at -1");
                  // At -3 the message is neither printed nor sent, but the level-0 text is kept
                  // before the level filter drops it.
                  dlog_level = -3;
                  dlog_message("<0>negative");
                  k.eq(std::string(dlog_level0_text), "negative", "kept at -3");
                  dlog_level = 17;
                  freopen("/dev/null", "w", stdout);
                  dlog_message("<0>printed");
                  k.eq(std::string(dlog_level0_text), "negative", "not at 17");
                  k.eq(r.next(), "<0>first error", "sent");
                  k.eq(r.next(), "<0>second", "sent");
                  k.eq(r.next(), "<1>other", "sent");
                  k.eq(r.next(), "none", "nothing at -1, -3 or 17");
                  dlog_close();
                  k.eq(dlog_level0_text == nullptr, true, "freed by dlog_close");
              }),
              "");
}

struct signal_case {
    int from;
    int sig;
    int to;
};

TEST(DlogSignals, UpAndDown)
{
    // Worked rows: {-1, SIGUSR1} rises to 0; {0, SIGUSR2} falls to -1; {17, SIGUSR1} goes on to
    // 18, with no cap at 17; {5, SIGHUP} leaves 5, as SIGHUP is not a level signal.
    const signal_case cases[] = {
        {-1, SIGUSR1, 0}, {-1, SIGUSR2, -1}, {0, SIGUSR2, -1}, {0, SIGUSR1, 1},
        {16, SIGUSR1, 17}, {17, SIGUSR1, 18}, {17, SIGUSR2, 16}, {5, SIGHUP, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " sig " + std::to_string(c.sig));
        EXPECT_EQ(in_child([&](checks &k) {
                      set_target(nullptr);
                      // Ignored, so that raising SIGHUP does not end the child.
                      signal(SIGHUP, SIG_IGN);
                      init_dlogger(5, SIGUSR1, SIGUSR2);
                      dlog_level = c.from;
                      raise(c.sig);
                      k.eq(int(dlog_level), c.to, "level");
                  }),
                  "");
    }
    // One signal for both: only "up" acts. A bad second signal is reported
    // and the first still works.
    EXPECT_EQ(in_child([](checks &k) {
                  set_target(nullptr);
                  // With one signal for both, the handler tests "up" first and never reaches the
                  // "down" branch.
                  init_dlogger(5, SIGUSR1, SIGUSR1);
                  raise(SIGUSR1);
                  k.eq(int(dlog_level), 6, "same signal raises");
              }),
              "");
    EXPECT_EQ(in_child([](checks &k) {
                  set_target(nullptr);
                  syslog_capture log;
                  // Signal 0 cannot take a handler, so sigaction fails with EINVAL and is
                  // reported, while SIGUSR1 is still installed.
                  init_dlogger(5, SIGUSR1, 0);
                  raise(SIGUSR1);
                  k.eq(int(dlog_level), 6, "up still installed");
                  auto r = log.reports();
                  k.eq(r.size(), 1u, "one report");
                  if (!r.empty())
                      k.eq(r[0], "init_dlogger: cannot install signal handler for 0 (Invalid argument)",
                           "report");
              }),
              "");
}

TEST(DlogStdout, Level17PrintsLines)
{
    EXPECT_EQ(in_child([](checks &k) {
                  int p[2];
                  if (pipe(p) != 0)
                      return;
                  set_target(nullptr);
                  init_dlogger(17, 0, 0);
                  // Redirected after init_dlogger so that the pipe receives the printed lines:
                  // "<5>a 1\n" is 7 bytes and "b\n" is 2, 9 in all.
                  dup2(p[1], STDOUT_FILENO);
                  errno = EDOM;
                  dlog_message("<5>a %d", 1);
                  dlog_message("b");
                  fflush(stdout);
                  k.eq(errno, EDOM, "errno");
                  close(p[1]);
                  close(STDOUT_FILENO);
                  char buf[64] = {};
                  k.eq(read(p[0], buf, sizeof buf - 1), ssize_t(9), "bytes");
                  k.eq(std::string(buf), "<5>a 1\nb\n", "text");
              }),
              "");
}

TEST(DlogErrno, PreservedOnEveryPath)
{
    EXPECT_EQ(in_child([](checks &k) {
                  receiver r;
                  set_target(("127.0.0.1:" + std::to_string(r.port())).c_str());
                  // Level 3 lets "<0>" and "<1>" through and filters "<9>", so each path of
                  // dlog_message is passed once.
                  init_dlogger(3, 0, 0);
                  errno = ERANGE;
                  dlog_message("<0>first, with socket set-up");
                  k.eq(errno, ERANGE, "after the first (set-up) message");
                  errno = EILSEQ;
                  dlog_message("<9>filtered");
                  k.eq(errno, EILSEQ, "after a filtered message");
                  errno = ENOENT;
                  dlog_message("<1>sent");
                  k.eq(errno, ENOENT, "after a sent message");
              }),
              "");
    // No descriptor left for the socket: reported, silenced, errno kept.
    EXPECT_EQ(in_child([](checks &k) {
                  set_target("127.0.0.1:9");
                  init_dlogger(-1, 0, 0);
                  syslog_capture log;
                  // dup returns the lowest free descriptor; once it is closed and the limit is set
                  // to its number, no new descriptor can be made, so socket fails with EMFILE.
                  int highest = dup(0);
                  close(highest);
                  struct rlimit rl = {rlim_t(highest), rlim_t(highest)};
                  setrlimit(RLIMIT_NOFILE, &rl);
                  errno = EXDEV;
                  dlog_message("x");
                  k.eq(errno, EXDEV, "errno");
                  k.eq(int(dlog_level), -1, "silenced");
                  auto lines = log.lines();
                  k.eq(lines.size(), 1u, "one report");
                  if (!lines.empty())
                      k.eq(lines[0].find("[dlog_message]: ERROR cannot create debug socket (Too many open files)") !=
                               std::string::npos,
                           true, lines[0]);
              }),
              "");
}

}  // namespace

namespace {

// The zone file the C library would read for a report's time stamp: TZ
// names one (a FIFO here, as one put at "/etc/localtime" of a device's
// image); the reports neither open it nor wait on it, and leave TZ as it
// was. A report that waited is ended by the alarm, and its child's checks
// never come.
TEST(ErrorLogLine, ReportsNeverReadAZoneFile)
{
    char dir_template[] = "/tmp/dlog-zone-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string fifo = std::string(dir_template) + "/localtime";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (bool bracketed : {false, true}) {
        std::string failures = in_child([&](checks &k) {
            // A report that blocked on the FIFO would be ended by SIGALRM after 5 seconds, and
            // in_child would report an abnormal end.
            alarm(5);
            // A TZ value starting with ':' names a zone file, here the FIFO.
            const std::string tz = ":" + fifo;
            setenv("TZ", tz.c_str(), 1);
            unsetenv("TZDIR");
            errno = EXDEV;
            if (bracketed)
                dlog_error_op("dlog_send", 1, "op", "first %d\n", 1);
            else
                dlog_error("tarvo_crypto", 1, "first %d", 1);
            // A second report checks that the zone, once settled, is not read again.
            dlog_error("tarvo_crypto", 2, "second");
            k.eq(errno, EXDEV, "errno");
            // TZ must be back to its own value, and TZDIR unset as it was before.
            k.eq(std::string(getenv("TZ") ? getenv("TZ") : "(unset)"), tz, "TZ");
            k.eq(getenv("TZDIR") == nullptr, true, "TZDIR unset");
        });
        EXPECT_EQ(failures, "") << (bracketed ? "dlog_error_op" : "dlog_error");
    }
    unlink(fifo.c_str());
    rmdir(dir_template);
}

}  // namespace
