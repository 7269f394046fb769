// The malfunction screen on the device's own paths: the reboot counter in
// "/etc/tarvo", the power-off through "/proc/sysrq-trigger", the language
// settings, the pictures and the simulated framebuffer "/dev/fb0". Runs
// inside ks-sandbox only.
#include "init/malfunction.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "init/log.h"
#include "init/png_picture.h"
#include "sim/model.h"
#include "sim/testing/call_fault.h"
#include "sim/testing/durability.h"
#include "sim/models/framebuffer.h"
#include "sim/pictures/png_writer.h"

namespace {

// Run under strace by CountIsFlushedBeforeItCounts: one count, then the end.
const int TRACED_COUNT = ks_sim::testing::durability::run_if_traced(
    "KS_DURABILITY_COUNT", [](const std::string &) {
        // The child's exit status: 0 when the count asked for no power-off, 1 when it did.
        // CountIsFlushedBeforeItCounts expects 0, so the counter it prepares (2 or none) must stay
        // below the limit.
        return count_malfunction_boot(REBOOT_COUNTER_PATH, SYSRQ_TRIGGER_PATH) == 0 ? 0 : 1;
    });

using ks_sim::fb_geometry;
using ks_sim::fb_update;

// The directory where show_malf looks for "malfNOK_<language>.png"; the Finnish picture is put
// there under that name.
const std::string picture_dir = MALF_PICTURE_DIR;
const std::string fi_picture = picture_dir + "/malfNOK_fi.png";
// The fallback picture stands in as the English one: with no settings, or a missing language
// picture, this is what shows.
const std::string en_picture = MALF_FALLBACK_PICTURE;
// Kept apart from the device's pictures, so show_bmp cases can overwrite or delete it freely.
const std::string test_picture = "/tmp/picture.png";

// The two language pictures have a colour of their own.
const png_color en_colour = {200, 16, 46};
// With distinct colours, one pixel inside the picture tells which file was drawn.
const png_color fi_colour = {0, 47, 108};

// fclose runs even when writing failed, so the stream is never leaked; true only when the PNG was
// written and closed without error.
bool write_picture(const std::string &path, const ks_pictures::png_spec &spec)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = ks_pictures::write_png(f, spec);
    return fclose(f) == 0 && ok;
}

// Every pixel gets the same colour, whatever its position.
ks_pictures::png_spec plain(uint32_t width, uint32_t height, png_color colour)
{
    return ks_pictures::rgb_picture(width, height, [=](uint32_t, uint32_t) { return colour; });
}

// A picture whose every pixel differs from its neighbours.
png_color pattern(uint32_t x, uint32_t y)
{
    // The uint8_t casts wrap modulo 256: at (40, 0) red is 280, stored as 24; at (1, 2) the colour
    // is {7, 7, 253}.
    return png_color{uint8_t(x * 7), uint8_t(y * 3 + x), uint8_t(255 - y)};
}

// The temporary stream truncates the file and is closed at the end of the statement; a failure to
// write goes unreported.
void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// Absent and directory get their own markers, so table rows can expect those states next to real
// contents; any stat failure counts as absent.
std::string get(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "(absent)";
    if (S_ISDIR(st.st_mode))
        return "(directory)";
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Malfunction : public ::testing::Test {
protected:
    // The picture directory lives under /usr, which the sandbox shows
    // read-only from the host: a tmpfs over /usr/share of this private
    // namespace takes the device's pictures.
    static void SetUpTestSuite()
    {
        // Checked first, so the mount and the deletions in SetUp run only where the simulator's
        // state lives at "/.ks-sim"; a failed ASSERT here ends only this function.
        ASSERT_EQ(ks_sim::state_dir(), "/.ks-sim") << "runs inside ks-sandbox only";
        ASSERT_EQ(mount("tmpfs", "/usr/share", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
        // The fresh tmpfs holds nothing, so the picture directory is made again, along with the
        // counter's and the settings' directories.
        ASSERT_EQ(system(("mkdir -p '" + picture_dir + "' /etc/tarvo "
                          "'/etc/vekk-af-init/gconf-dir/sorratouch/i18n'")
                             .c_str()),
                  0);
        // Traces and errors both on the simulated console, to be read back.
        set_log_mode(2);
        // 0 is success; the console log must be open before any case reads messages back.
        ASSERT_EQ(open_clog(), 0);
    }
    static void TearDownTestSuite()
    {
        // Closed while the simulator behind the console is still there; a
        // stream left for the exit-time flush would reach it after its end.
        close_console_log();
        // A detached unmount succeeds even while something still uses "/usr/share".
        umount2("/usr/share", MNT_DETACH);
    }

    void SetUp() override
    {
        // Table rows call SetUp again for each row, so run records, armed faults, framebuffer
        // files, counter and settings left by one row never reach the next.
        ASSERT_EQ(system("rm -rf /.ks-sim/run/* /.ks-sim/faults /.ks-sim/fb0.* "
                         "/etc/tarvo/reboot_counter /etc/vekk-af-init/gconf-dir/sorratouch/i18n/*"),
                  0);
        // Rewritten each time because rows delete them; the messages test expects exactly these
        // sizes (400 X 300 and 200 X 100).
        ASSERT_TRUE(write_picture(en_picture, plain(400, 300, en_colour)));
        ASSERT_TRUE(write_picture(fi_picture, plain(200, 100, fi_colour)));
    }

    // Names a simulated call to fail, such as "fb0.open" or "fb0.update"; SetUp deletes the file,
    // so the fault lasts until the next SetUp.
    static void arm(const std::string &line) { ASSERT_EQ(ks_sim::write_state("faults", line + "\n"), 0); }
    static void geometry(const std::string &text)
    {
        // Replaces the geometry the simulated framebuffer reports, so a case can try padded rows
        // or another pixel depth.
        ASSERT_EQ(ks_sim::write_state(ks_sim::FB_GEOMETRY_STATE, text), 0);
    }
    static std::vector<std::string> records(const char *name)
    {
        // Records accumulate under the run directory, which SetUp empties, so they cover only the
        // current case or row.
        std::vector<std::string> recs;
        ks_sim::read_records(ks_sim::run_path(name), recs);
        return recs;
    }
    static std::vector<std::string> sleeps() { return records("sleeps"); }
    // Everything logged since the test case began: errors with the
    // program's prefix, traces after their time stamp.
    static std::string console()
    {
        // Flushed first, or messages still buffered in the log streams would be missing from the
        // records.
        flush_logs();
        std::string text;
        for (const std::string &r : records("console"))
            text += r;
        return text;
    }
    static std::vector<std::string> sysrq() { return records("sysrq"); }

    // The screen as the program left it.
    struct screen {
        // Both members are read when the object is built, so a screen is a snapshot taken after
        // the call under test returned.
        fb_geometry geometry = ks_sim::fb_read_geometry();
        std::string memory = ks_sim::fb_memory();
        uint16_t pixel(uint32_t x, uint32_t y) const
        {
            uint16_t v = 0;
            // Row y starts at y × line_length and each pixel takes 2 bytes: with line_length 1024,
            // (479, 1) is at 1024 + 958 = 1982. An offset beyond memory gives 0 instead of reading
            // out of bounds.
            size_t at = size_t(y) * geometry.line_length + x * 2;
            if (at + 2 <= memory.size())
                memcpy(&v, memory.data() + at, 2);
            return v;
        }
    };
};

// --- show_bmp ---------------------------------------------------------

TEST_F(Malfunction, FullScreenPictureIsShownWholeAndWaitedFor)
{
    // 480 × 800 is exactly the default screen, so no white border and no centring offset.
    ASSERT_TRUE(write_picture(test_picture, ks_pictures::rgb_picture(480, 800, pattern)));
    EXPECT_EQ(show_bmp(test_picture.c_str(), 7), 0);

    screen seen_now;
    const std::string &memory = seen_now.memory;
    // 480 × 800 pixels × 2 bytes = 768000: the default rows carry no padding.
    ASSERT_EQ(memory.size(), 480u * 800 * 2);
    size_t wrong = 0;
    for (uint32_t y = 0; y < 800; y++)
        for (uint32_t x = 0; x < 480; x++) {
            png_color c = pattern(x, y);
            wrong += seen_now.pixel(x, y) != rgb565(c.red, c.green, c.blue);
        }
    EXPECT_EQ(wrong, 0u);

    // The whole screen in the 68-byte record, every other field 0.
    std::vector<fb_update> updates = ks_sim::fb_updates();
    ASSERT_EQ(updates.size(), 1u);
    // The remaining 13 of the 17 words are zero-initialised; x and y are 0, width and height the
    // screen's, as show_bmp fills them.
    const uint32_t want[17] = {0, 0, 480, 800};
    EXPECT_EQ(memcmp(updates[0].fields, want, sizeof want), 0);
    // The wait is recorded once, with nine decimal places, for the seconds passed.
    EXPECT_EQ(sleeps(), std::vector<std::string>{"sleep 7.000000000"});

    // What a person would see: the saved screen decodes to the same pixels.
    FILE *saved = fopen((ks_sim::state_dir() + "/" + ks_sim::FB_PICTURE_STATE).c_str(), "rb");
    ASSERT_NE(saved, nullptr);
    rgb565_picture seen;
    EXPECT_EQ(read_png_picture(saved, 480, 800, &seen), PNG_READ_OK);
    fclose(saved);
    ASSERT_EQ(seen.pixels.size(), 480u * 800);
    // Raw memory and decoded pixels can be compared byte for byte only because the rows are
    // unpadded.
    EXPECT_EQ(memcmp(seen.pixels.data(), memory.data(), memory.size()), 0);
}

TEST_F(Malfunction, SmallerPictureIsCentredOnWhite)
{
    // Centring gives left = (480 − 400) / 2 = 40 and top = (800 − 300) / 2 = 250, so the picture
    // covers columns 40–439 and rows 250–549; row 550 and column 440 are white again.
    ASSERT_TRUE(write_picture(test_picture, ks_pictures::rgb_picture(400, 300, pattern)));
    EXPECT_EQ(show_bmp(test_picture.c_str(), 1), 0);
    screen s;
    // 250 white rows above and below, 40 white columns on each side.
    for (uint32_t y : {0u, 249u, 550u, 799u})
        for (uint32_t x : {0u, 200u, 479u})
            EXPECT_EQ(s.pixel(x, y), RGB565_WHITE) << x << "," << y;
    for (uint32_t x : {0u, 39u, 440u, 479u})
        EXPECT_EQ(s.pixel(x, 400), RGB565_WHITE) << x;
    struct sample {
        uint32_t x, y;
    } samples[] = {{0, 0}, {399, 0}, {0, 299}, {399, 299}, {123, 45}};
    for (const auto &p : samples) {
        png_color c = pattern(p.x, p.y);
        // Picture pixel (x, y) lands at screen (40 + x, 250 + y).
        EXPECT_EQ(s.pixel(40 + p.x, 250 + p.y), rgb565(c.red, c.green, c.blue)) << p.x << "," << p.y;
    }
}

// A padded screen takes the centring path even for a full-size picture:
// the padding after each row's 960 bytes is not written.
TEST_F(Malfunction, PaddedRowsAreLeftAlone)
{
    // 1024 bytes per row against 960 for 480 pixels: 64 bytes of padding after each row.
    geometry("xres=480 yres=800 bits_per_pixel=16 line_length=1024");
    // Memory filled with 0xAB first, so any write into the padding would show.
    ASSERT_EQ(ks_sim::write_state(ks_sim::run_path(ks_sim::FB_MEMORY_RUN),
                                  std::string(1024 * 800, '\xAB')),
              0);
    ASSERT_TRUE(write_picture(test_picture, ks_pictures::rgb_picture(480, 800, pattern)));
    EXPECT_EQ(show_bmp(test_picture.c_str(), 1), 0);
    screen s;
    const std::string &memory = s.memory;
    ASSERT_EQ(memory.size(), 1024u * 800);
    // Samples rows 0, 111, … 777: eight rows, each checked at its last pixel and its padding.
    for (uint32_t y = 0; y < 800; y += 111) {
        png_color c = pattern(479, y);
        EXPECT_EQ(s.pixel(479, y), rgb565(c.red, c.green, c.blue)) << y;
        // Bytes 960 to 1023 of the row, the padding, must still hold the fill.
        EXPECT_EQ(memory.substr(size_t(y) * 1024 + 960, 64), std::string(64, '\xAB')) << y;
    }
}

// Every way of not showing: -14, no update request and no wait.
TEST_F(Malfunction, PictureThatCannotBeShownIsRefused)
{
    // Each row's prepare sets up one failure on top of the fresh state SetUp gives.
    struct row {
        const char *name;
        std::function<void()> prepare;
    } rows[] = {
        {"wider than the screen",
         [] { write_picture(test_picture, plain(481, 10, en_colour)); }},
        {"higher than the screen",
         [] { write_picture(test_picture, plain(10, 801, en_colour)); }},
        {"no picture file", [] { unlink(test_picture.c_str()); }},
        {"not a PNG", [] { put(test_picture, "GIF89a, or anything else"); }},
        {"cut short",
         [] {
             write_picture(test_picture, ks_pictures::rgb_picture(100, 100, pattern));
             // Cut to 200 bytes, the start of the file remains but its picture data is incomplete.
             EXPECT_EQ(truncate(test_picture.c_str(), 200), 0);
         }},
        {"8-bit screen",
         [] {
             write_picture(test_picture, plain(10, 10, en_colour));
             // Pixel depth 8 fails the 16-bit check before any picture is read.
             geometry("xres=480 yres=800 bits_per_pixel=8");
         }},
        {"no framebuffer",
         [] {
             write_picture(test_picture, plain(10, 10, en_colour));
             arm("fb0.open");
         }},
        {"no screen information",
         [] {
             write_picture(test_picture, plain(10, 10, en_colour));
             arm("fb0.screeninfo");
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Called by hand so the previous row's fault, picture or deletion does not carry over.
        SetUp();
        r.prepare();
        EXPECT_EQ(show_bmp(test_picture.c_str(), 5), SHOW_BMP_CANNOT_SHOW);
        EXPECT_TRUE(ks_sim::fb_updates().empty());
        EXPECT_TRUE(sleeps().empty());
    }
}

TEST_F(Malfunction, FailedUpdateReturnsAtOnce)
{
    // Drawing succeeds but the update request fails, so show_bmp returns before its sleep loop.
    arm("fb0.update");
    ASSERT_TRUE(write_picture(test_picture, plain(10, 10, en_colour)));
    EXPECT_EQ(show_bmp(test_picture.c_str(), 360), SHOW_BMP_UPDATE_FAILED);
    std::vector<fb_update> updates = ks_sim::fb_updates();
    ASSERT_EQ(updates.size(), 1u);
    // The request is still recorded, along with the error the simulator answered it with.
    EXPECT_EQ(updates[0].answer, -EIO);
    EXPECT_TRUE(sleeps().empty());
}

// --- show_malf ----------------------------------------------------------

// Each row: the counter before, the counter after, whether the picture
// was shown (and waited for) and whether power-off was requested.
TEST_F(Malfunction, CounterDecidesBetweenPictureAndPowerOff)
{
    // With a limit of 5: absent starts at 1, 4 becomes 5, 5 and INT_MAX request power-off and the
    // counter is deleted; empty text scans as EOF (corrupted) and is left; −3 is negative and left
    // unwritten; a directory is not a regular file. In the cases that leave a counter, the picture
    // is still shown.
    struct row {
        const char *before;  // null: absent; "/": a directory
        const char *after;
        bool shown;
        bool power_off;
    } rows[] = {
        {nullptr, "1\n", true, false},
        {"4\n", "5\n", true, false},
        {"5\n", "(absent)", false, true},
        {"2147483647", "(absent)", false, true},
        {"", "", true, false},  // corrupted: left alone, the picture still shown
        {"-3", "-3", true, false},
        {"/", "(directory)", true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.before ? r.before : "(absent)");
        SetUp();
        // A directory in the counter's place is the one state put cannot make.
        if (r.before && std::string(r.before) == "/")
            ASSERT_EQ(mkdir(REBOOT_COUNTER_PATH, 0755), 0);
        else if (r.before)
            put(REBOOT_COUNTER_PATH, r.before);
        show_malf(360);
        EXPECT_EQ(get(REBOOT_COUNTER_PATH), r.after);
        EXPECT_EQ(ks_sim::fb_updates().size(), r.shown ? 1u : 0u);
        EXPECT_EQ(sleeps(), r.shown ? std::vector<std::string>{"sleep 360.000000000"}
                                    : std::vector<std::string>{});
        EXPECT_EQ(sysrq(), r.power_off ? std::vector<std::string>{"o\n"} : std::vector<std::string>{});
        // Succeeds only on the directory row; on the others it fails without effect.
        rmdir(REBOOT_COUNTER_PATH);
    }
}

// A count cut short by a full disk, an I/O error or a kill at any call of
// its writing leaves the old count or the new one: never a file that reads
// as corrupted at every later boot, which would keep the device from ever
// powering off.
TEST_F(Malfunction, CountingSurvivesAFaultAtEveryCall)
{
    using ks_sim::testing::call_fault;
    ASSERT_TRUE(call_fault::available()) << "runs inside ks-sandbox only";
    // 0 stands for a kill, as the trace label shows; ENOSPC and EIO are returned by the faulted
    // call.
    for (int err : {ENOSPC, EIO, 0}) {
        put(REBOOT_COUNTER_PATH, "2\n");
        // True when counting asked for no power-off, the expected outcome from a count of 2.
        auto count = [] { return !count_malfunction_boot(REBOOT_COUNTER_PATH, SYSRQ_TRIGGER_PATH); };
        // After each faulted run the counter must hold the old count or the new one, and is reset
        // to 2 before the next call is faulted.
        auto check = [&](long n, int) {
            SCOPED_TRACE((err ? strerror(err) : std::string("kill")) + " at call " + std::to_string(n));
            std::string now = get(REBOOT_COUNTER_PATH);
            EXPECT_TRUE(now == "2\n" || now == "3\n") << now;
            put(REBOOT_COUNTER_PATH, "2\n");
        };
        EXPECT_GT(ks_sim::testing::for_every_call(err, count, check), 3);
        // Stops after the first error that fails, so one flaw is not reported again for every
        // error.
        if (HasFailure())
            return;
    }
}

// The new count survives a power cut once the boot goes on: the file is
// flushed before its rename and its directory after it.
TEST_F(Malfunction, CountIsFlushedBeforeItCounts)
{
#if defined(__arm__)
    GTEST_SKIP() << "under the emulator the record would be of the emulator";
#endif
    namespace durability = ks_sim::testing::durability;
    // The null entry covers the first count, which creates the file rather than replacing it.
    for (const char *before : {"2\n", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(before ? "a count there" : "no count yet");
        if (before)
            put(REBOOT_COUNTER_PATH, before);
        else
            unlink(REBOOT_COUNTER_PATH);
        // The files already under "/etc" before the run, handed to breaches together with the
        // trace.
        std::set<std::string> existed = durability::files_below({"/etc"});
        const char trace[] = "/tmp/count.strace";
        // Runs this same program under strace with KS_DURABILITY_COUNT set, so TRACED_COUNT's
        // lambda performs one count and the program ends.
        int status = durability::traced_run("KS_DURABILITY_COUNT", "1", trace);
        ASSERT_NE(status, 127) << "strace could not be run";
        ASSERT_EQ(status, 0);
        // A count of 2 becomes 3; no counter starts at 1.
        EXPECT_EQ(get(REBOOT_COUNTER_PATH), before ? "3\n" : "1\n");
        for (const std::string &b :
             durability::breaches(durability::read_record(trace), existed, durability::kept_now))
            ADD_FAILURE() << b;
    }
}

TEST_F(Malfunction, PictureFollowsTheLanguageWithEnglishAsFallback)
{
    // The extra mtime attribute is ignored: only the name attribute selects the entry.
    const std::string fi_settings =
        "<?xml version=\"1.0\"?>\n<gconf>\n"
        "  <entry name=\"language\" mtime=\"1\" type=\"string\">\n"
        "    <stringvalue>fi</stringvalue>\n  </entry>\n</gconf>\n";
    // The last row names another entry, so no language is found and the default applies, falling
    // back to the English picture.
    struct row {
        const char *name;
        const char *settings;  // null: no settings file
        bool fi_picture;
        const png_color *shown;  // null: nothing shown
    } rows[] = {
        {"finnish", fi_settings.c_str(), true, &fi_colour},
        {"finnish picture missing", fi_settings.c_str(), false, &en_colour},
        {"no settings", nullptr, true, &en_colour},
        {"no language in the settings", "<gconf><entry name=\"other\"><s>fi</s></entry></gconf>",
         true, &en_colour},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        if (r.settings)
            put(LANGUAGE_SETTINGS_PATH, r.settings);
        // With the Finnish file gone its stat fails, and show_malf turns to the fallback.
        if (!r.fi_picture)
            unlink(fi_picture.c_str());
        show_malf(360);
        ASSERT_EQ(ks_sim::fb_updates().size(), 1u);
        screen s;
        // (240, 400) lies in both pictures: Finnish covers columns 140–339 and rows 350–449,
        // English 40–439 and 250–549; (0, 0) lies outside both, so it is white.
        EXPECT_EQ(s.pixel(240, 400), rgb565(r.shown->red, r.shown->green, r.shown->blue));
        EXPECT_EQ(s.pixel(0, 0), RGB565_WHITE);
    }
}

TEST_F(Malfunction, NoPictureAtAllReturnsWithoutWaiting)
{
    // Neither the picture for "sv" nor the fallback exists, so nothing is drawn and nothing waited
    // for.
    unlink(en_picture.c_str());
    put(LANGUAGE_SETTINGS_PATH,
        "<gconf><entry name=\"language\"><stringvalue>sv</stringvalue></entry></gconf>");
    show_malf(360);
    EXPECT_TRUE(ks_sim::fb_updates().empty());
    EXPECT_TRUE(sleeps().empty());
    // The counter is still written, because counting comes before the picture search.
    EXPECT_EQ(get(REBOOT_COUNTER_PATH), "1\n");
}

// Which message each step gives, and whether it is an error (with the
// program's prefix) or a trace (after a time stamp).
TEST_F(Malfunction, MessagesTellWhatHappened)
{
    // Errors carry the program's prefix; traces follow the "] " that closes their time stamp.
    const std::string error = "keepstone-init: ";
    const std::string trace = "] ";
    const std::string fi_settings =
        "<gconf><entry name=\"language\"><stringvalue>fi</stringvalue></entry></gconf>";
    struct row {
        const char *name;
        std::function<void()> run;
        std::vector<std::string> lines;
    } rows[] = {
        {"first malfunction boot",
         [] { show_malf(360); },
         {error + "show malf bitmap\n", error + "set reboot [1/5]\n",
          error + "gconffile " + LANGUAGE_SETTINGS_PATH + " NOT found (-1)\n",
          trace + "show_bmp: screen 480 X 800, image 400 X 300\n", trace + "Show picture...\n",
          trace + "Update window...\n", trace + "Sleep...\n"}},
        {"empty counter",
         [] {
             // An empty file scans as EOF (−1) and leaves the stored value at 0, hence "(-1, 0)".
             put(REBOOT_COUNTER_PATH, "");
             show_malf(360);
         },
         {error + "reboot counter file corrupted (-1, 0)\n"}},
        {"counter is a directory",
         [] {
             mkdir(REBOOT_COUNTER_PATH, 0755);
             show_malf(360);
             rmdir(REBOOT_COUNTER_PATH);
         },
         {error + "not regular file " + REBOOT_COUNTER_PATH + "\n"}},
        {"sixth boot",
         [] {
             put(REBOOT_COUNTER_PATH, "5\n");
             show_malf(360);
         },
         {error + "Power-off\n"}},
        {"language found",
         [&] {
             put(LANGUAGE_SETTINGS_PATH, fi_settings);
             show_malf(360);
         },
         {trace + "language is fi\n", trace + "show_bmp: screen 480 X 800, image 200 X 100\n"}},
        {"language picture missing",
         [&] {
             put(LANGUAGE_SETTINGS_PATH, fi_settings);
             unlink(fi_picture.c_str());
             show_malf(360);
         },
         {error + "File " + fi_picture + " not found\n",
          trace + "show_bmp: screen 480 X 800, image 400 X 300\n"}},
        {"no language in the settings",
         [] {
             // A root with no children holds no language entry.
             put(LANGUAGE_SETTINGS_PATH, "<gconf/>");
             show_malf(360);
         },
         {error + "language is NOT set in gconf file\n"}},
        {"no picture at all",
         [] {
             unlink(en_picture.c_str());
             show_malf(360);
         },
         {error + "File " + en_picture + " not found\n"}},
        {"picture too big",
         [] {
             write_picture(test_picture, plain(481, 10, en_colour));
             // 481 columns exceed the 480-column screen: the trace from reading, then show_bmp's
             // own error.
             show_bmp(test_picture.c_str(), 1);
         },
         {trace + "PNG picture is bigger than screen (not shown)\nScreen resolution is: 480x800\n",
          error + "Cannot show MALF bitmap " + test_picture + "\n"}},
        {"not a picture",
         [] {
             put(test_picture, "text");
             show_bmp(test_picture.c_str(), 1);
         },
         {error + test_picture + " is not PNG image\n",
          error + "Cannot show MALF bitmap " + test_picture + "\n"}},
        {"no picture file",
         [] {
             unlink(test_picture.c_str());
             show_bmp(test_picture.c_str(), 1);
         },
         {error + "Cannot open file " + test_picture + "\n",
          error + "Cannot show MALF bitmap " + test_picture + "\n"}},
        {"no framebuffer",
         [] {
             arm("fb0.open");
             // The fallback picture exists after SetUp, so the open fault alone explains the
             // message.
             show_bmp(en_picture.c_str(), 1);
         },
         {trace + "Unable to open frame buffer device /dev/fb0\n"}},
        {"no screen information",
         [] {
             arm("fb0.screeninfo");
             show_bmp(en_picture.c_str(), 1);
         },
         {trace + "Unable to get screen info via ioctl\n"}},
        {"update fails",
         [] {
             arm("fb0.update");
             show_bmp(en_picture.c_str(), 1);
         },
         {trace + "Update window...\n", trace + "Updating screen failed\n"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        r.run();
        std::string text = console();
        // Only each expected line's presence is checked, neither its order nor the absence of
        // others.
        for (const std::string &line : r.lines)
            EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
    }
}

TEST_F(Malfunction, ClearingTheCounterDeletesIt)
{
    put(REBOOT_COUNTER_PATH, "3\n");
    clear_reboot_counter();
    EXPECT_EQ(get(REBOOT_COUNTER_PATH), "(absent)");
    clear_reboot_counter();  // nothing to delete: nothing happens
    EXPECT_EQ(get(REBOOT_COUNTER_PATH), "(absent)");
    // An absent counter gives stat ENOENT, which is no error, so nothing is reported.
    EXPECT_EQ(console().find("cannot delete"), std::string::npos);
    // A counter that cannot be deleted stays, and says so.
    ASSERT_EQ(mkdir(REBOOT_COUNTER_PATH, 0755), 0);
    // stat succeeds on the directory but unlink refuses it, so the message must appear.
    clear_reboot_counter();
    EXPECT_EQ(get(REBOOT_COUNTER_PATH), "(directory)");
    EXPECT_NE(console().find("keepstone-init: cannot delete " + std::string(REBOOT_COUNTER_PATH) +
                             "\n"),
              std::string::npos)
        << console();
    // Removed so the directory does not stay for later cases.
    ASSERT_EQ(rmdir(REBOOT_COUNTER_PATH), 0);
}

}  // namespace
