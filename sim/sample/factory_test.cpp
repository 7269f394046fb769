// The factory's certificate road on the sample device: `ks-sim sw-cert`
// makes, signs and stores a software certificate of the integrator's own
// entries, each new one of a higher version; `make_sample_device --update`
// keeps those entries when it makes the certificate for a new vdata list,
// and stops before it changes anything when the certificate on the flash
// is one the secure side refuses. Every certificate made so boots clean.
#include "sim/models/omap_sec_sw_cert.h"
#include "sim/sample/device_fixture.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace sample_device;

const std::string KS_SIM = KS_SIM_PATH;
const std::string KERNEL_DIGEST(40, 'e');

// A command of the host with its output and exit status.
int host_command(const std::string &command, std::string &output)
{
    output.clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Factory : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto r = d.run({PREPARE, "--list", "/etc/group", "--sign", "/etc/refhashlist", "--sign",
                        "/var/lib/tarvo/restok/restok.conf"},
                       VAR_MOUNTED);
        ASSERT_EQ(r.status, 0) << r.output;
        flash = d.root() + FLASH;
    }
    device d{IMAGE};
    std::string flash;
};

TEST_F(Factory, SwCertRefusesWhatWouldWriteNothingUseful)
{
    const std::string before = read_host(flash);
    // No entry: refused, nothing written.
    auto r = d.run({KS_SIM, "sw-cert"}, SAME_BOOT);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(has(r.output, "ks-sim: sw-cert needs at least one entry")) << r.output;
    EXPECT_EQ(read_host(flash), before);
    // Outside the sandbox: the advice, whatever the entries name (a host
    // build's ks-sim only; an ARM build's does not run on the host).
    std::string out;
    if (host_command("'" + KS_SIM + "' --root '" + d.root() + "' help", out) == 0) {
        const std::string tool = "'" + KS_SIM + "' --root '" + d.root() + "' sw-cert ";
        const std::vector<std::string> tried = {"vdata=/etc/tarvo_vdata", "vdata=/no/such/file",
                                                "kernel=" + KERNEL_DIGEST};
        for (const std::string &args : tried) {
            SCOPED_TRACE(args);
            EXPECT_EQ(host_command(tool + args, out), 2) << out;
            EXPECT_TRUE(has(out, "ks-sim: sw-cert runs on the simulated device only")) << out;
            EXPECT_FALSE(has(out, "cannot read")) << out;
        }
        EXPECT_EQ(read_host(flash), before);
    }
}

TEST_F(Factory, EveryCertificateOfTheRoadBootsClean)
{
    // The integrator's own certificate: the vdata file and a digest of
    // their own, above the factory's first version.
    auto r = d.run({KS_SIM, "sw-cert", "vdata=/etc/tarvo_vdata", "kernel=" + KERNEL_DIGEST},
                   SAME_BOOT);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "cert-sw written: version 4, 2 entries")) << r.output;
    std::string trace = boot_trace(d);
    EXPECT_TRUE(has(trace, "  Version    : 4\n")) << trace;
    EXPECT_TRUE(has(trace, "Sub: kernel\t\t0x" + KERNEL_DIGEST + "\n")) << trace;
    EXPECT_TRUE(has(trace, "keepstone-init: done (0,0x0,")) << trace;

    // A second one goes higher still.
    r = d.run({KS_SIM, "sw-cert", "vdata=/etc/tarvo_vdata", "kernel=" + KERNEL_DIGEST},
              SAME_BOOT);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "cert-sw written: version 5, 2 entries")) << r.output;

    // A new release made by the factory tool keeps the integrator's entry.
    d.write_file("/etc/group", d.read_file("/etc/group") + "release2:x:4242:\n");
    r = d.run({PREPARE, "--update"}, VAR_MOUNTED);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "keeps its 1 other entries")) << r.output;
    trace = boot_trace(d);
    EXPECT_TRUE(has(trace, "  Version    : 6\n")) << trace;
    EXPECT_TRUE(has(trace, "Sub: kernel\t\t0x" + KERNEL_DIGEST + "\n")) << trace;
    EXPECT_TRUE(has(trace, "keepstone-init: done (0,0x0,")) << trace;
}

TEST_F(Factory, UpdateStopsAtACertificateTheSecureSideRefuses)
{
    // A block written without the manufacturer's key.
    ks_sim::sw_cert_entry kernel{"kernel", {}};
    std::string forged = ks_sim::sw_cert_build({kernel}, 9);
    d.write_file("/forged-cert", forged);
    auto w = d.run({FORGE, "cert-sw", "/forged-cert"}, SAME_BOOT);
    ASSERT_EQ(w.status, 0) << w.output;
    const std::string vdata = d.read_file("/etc/tarvo_vdata");
    d.write_file("/etc/group", d.read_file("/etc/group") + "release2:x:4242:\n");

    auto r = d.run({PREPARE, "--update"}, VAR_MOUNTED);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "the software certificate on the flash is refused by the secure "
                              "side"))
        << r.output;
    EXPECT_EQ(d.read_file("/etc/tarvo_vdata"), vdata) << "the vdata file was changed";
}

}  // namespace
