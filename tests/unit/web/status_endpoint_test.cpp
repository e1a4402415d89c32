/*
 * Checks the status endpoint, which answers at once from figures the daemon holds itself, without
 * a host round trip. Its sources are the serial counters, the web counters, the peer figures from
 * a settable source, and the process and descriptor figures read through replaceable seams. SetUp
 * zeroes the counters and installs fixed seams and a fixed peer source. TearDown restores the
 * seams and clears the source, so later tests see the real ones. Each test parses the page as JSON
 * and flattens it into dotted names so that it can be compared as a map.
 */
#include "web/status_endpoint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hostlink/serial_port.h"
#include "platform/build_version.h"
#include "platform/io.h"
#include "platform/process_figures.h"
#include "support/endpoint_driver.h"
#include "support/json_value.h"
#include "web/web_counters.h"

namespace {

int64_t fixedResident() { return 2112; }
int64_t unknownResident() { return -1; }
int seventeen() { return 17; }
int limit1024() { return 1024; }
// These ten numbers come out as the Peers members in the order listed in the expected map below:
// Units 2, Out.Sent 10, and so on down to In.Refused 1.
StatusPeers somePeers() { return StatusPeers{2, 10, 7, 1, 1, 1, 5, 3, 1, 1}; }

// Every member of the page as "Group.Name" -> its text.
void flatten(const json::Value& v, const std::string& prefix, std::map<std::string, std::string>& out)
{
    // Nested objects are walked recursively, with their names joined by '.'. A JSON null becomes
    // the text "null", and every other leaf keeps its text form.
    for (size_t i = 0; i < v.names.size(); ++i) {
        std::string name = prefix.empty() ? v.names[i] : prefix + "." + v.names[i];
        if (v.items[i].kind == json::Value::Object)
            flatten(v.items[i], name, out);
        else
            out[name] = v.items[i].kind == json::Value::Null ? "null" : v.items[i].text;
    }
}

class StatusEndpoint : public EndpointTest {
protected:
    void SetUp() override
    {
        serialResetCounters();
        webCounters() = WebCounters{};
        // Setting the start to the present moment makes Uptime read 0 in the page.
        webCounters().started = clockNow();
        statusSetPeerSource(somePeers);
        processSeam().residentKiB = fixedResident;
        ioSeam().descriptorsInUse = seventeen;
        ioSeam().descriptorLimit = limit1024;
    }
    void TearDown() override
    {
        statusSetPeerSource(nullptr);
        processSeamRestore();
        ioSeamRestore();
    }

    static std::map<std::string, std::string> status()
    {
        EndpointDriver d(endpointStatus, "");
        // A return of 0 from start means the page is complete without any packet to the host.
        EXPECT_EQ(d.start(), 0) << "answered at once, without the host";
        json::Value v;
        std::map<std::string, std::string> out;
        if (!json::parse(d.page(), v)) {
            ADD_FAILURE() << "not JSON: " << d.page();
            return out;
        }
        flatten(v, "", out);
        return out;
    }
};

TEST_F(StatusEndpoint, EveryFigureFromTheDaemonAlone)
{
    webCounters().requests = 12;
    webCounters().timeouts = 2;
    webCounters().pagesCut = 1;
    std::map<std::string, std::string> s = status();
    // Right after serialResetCounters every Host figure is 0 and SilentMs is null.
    std::map<std::string, std::string> expected = {
        {"Version", buildVersion()},
        {"Uptime", "0"},
        {"Host.FramesIn", "0"},
        {"Host.FramesOut", "0"},
        {"Host.BadCheckBytes", "0"},
        {"Host.BadHeaders", "0"},
        {"Host.ReadTimeouts", "0"},
        {"Host.QueuedFrames", "0"},
        {"Host.QueuedBytes", "0"},
        {"Host.Dropped", "0"},
        {"Host.SilentMs", "null"},
        {"Web.Requests", "12"},
        {"Web.TimeOuts", "2"},
        {"Web.PagesCut", "1"},
        {"Peers.Units", "2"},
        {"Peers.Out.Sent", "10"},
        {"Peers.Out.Answered", "7"},
        {"Peers.Out.TimedOut", "1"},
        {"Peers.Out.Failed", "1"},
        {"Peers.Out.Abandoned", "1"},
        {"Peers.In.Received", "5"},
        {"Peers.In.Answered", "3"},
        {"Peers.In.TimedOut", "1"},
        {"Peers.In.Refused", "1"},
        {"Descriptors.Open", "17"},
        {"Descriptors.Limit", "1024"},
        {"ResidentKiB", "2112"},
    };
    EXPECT_EQ(s, expected);
}

TEST_F(StatusEndpoint, MemoryTheSystemCannotTellIsNull)
{
    // A resident size of -1 from the seam is written as JSON null, not as a number.
    processSeam().residentKiB = unknownResident;
    EXPECT_EQ(status()["ResidentKiB"], "null");
}

TEST_F(StatusEndpoint, TheRealProcessFiguresArePlausible)
{
    // With the real seams restored, only lower bounds can be checked, because the actual figures
    // differ from one run to the next.
    processSeamRestore();
    ioSeamRestore();
    std::map<std::string, std::string> s = status();
    EXPECT_GE(std::stoll(s["Descriptors.Open"]), 3);
    EXPECT_GT(std::stoll(s["ResidentKiB"]), 100);
}

} // namespace
