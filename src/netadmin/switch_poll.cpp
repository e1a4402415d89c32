/*
 * Reads the PHY status register of each switch port with a MII register request on one shared
 * socket, and turns a change in the combined link state into a packet for the host. switchPollInit
 * must run first: it opens the socket and probes port 0, and on any failure closes it and leaves
 * supported false. Each tick, switchPollCheckChange asks switchPollCableState, which reads every
 * port twice and combines their link bits, and builds a packet only when the result differs from
 * the caller's last state. switchPollClose ends the shared socket, and every read fails once it is
 * closed.
 */
#include "netadmin/switch_poll.h"

#include <cerrno>
#include <cstring>
#include <linux/mii.h>
#include <linux/sockios.h>

#include "hostlink/clink_packet.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "log/log_channel.h"
#include "netadmin/net_platform.h"
#include "platform/text_copy.h"

namespace {

struct SwitchPort {
    const char* interfaceName;
    uint16_t phyAddress;
};
constexpr SwitchPort kPorts[] = {{"lan1", 0}, {"lan2", 3}};
// Derived from the table, so a port added there extends both the range check in
// switchPollReadStatus and the loop in switchPollCableState.
constexpr uint32_t kPortCount = sizeof kPorts / sizeof kPorts[0];

SwitchPoller poller{};

} // namespace

SwitchPoller& switchPoller() { return poller; }

void switchPollReset()
{
    // Closed before poller is replaced; otherwise the default's socket of -1 would lose an open
    // handle.
    switchPollClose();
    poller = SwitchPoller{};
}

bool switchPollInit()
{
    int handle = netPlatform().openSocket();
    if (handle < 0) {
        logLine('r', "Failed creating socket for polling Ethernet switch: %s\n", strerror(errno));
        poller.supported = false;
        return false;
    }
    poller.socket = handle;
    uint16_t status = 0;
    // Only whether the read succeeds matters; the value read is thrown away.
    if (!switchPollReadStatus(0, status)) {
        switchPollClose();
        poller.supported = false;
        return false;
    }
    poller.supported = true;
    return true;
}

bool switchPollReadStatus(uint32_t port, uint16_t& value)
{
    // This early return leaves value as the caller had it and logs nothing.
    if (port >= kPortCount || poller.socket < 0)
        return false;
    value = 0;
    ifreq request;
    memset(&request, 0, sizeof request);
    textCopy(request.ifr_name, IFNAMSIZ, kPorts[port].interfaceName);
    // The register request lives in the interface request's data area.
    mii_ioctl_data registers{};
    registers.phy_id = kPorts[port].phyAddress;
    registers.reg_num = kSwitchStatusRegister;
    // mii_ioctl_data is not a member of ifreq's union, so it is copied in and read back at the
    // same place byte for byte.
    memcpy(&request.ifr_ifru, &registers, sizeof registers);
    if (netPlatform().interfaceRequest(poller.socket, SIOCGMIIREG, &request) != 0) {
        logLine('r', "Failed to read switch register: %s\n", strerror(errno));
        return false;
    }
    memcpy(&registers, &request.ifr_ifru, sizeof registers);
    value = registers.val_out;
    return true;
}

bool switchPollCableState(bool& connected)
{
    connected = false;
    for (uint32_t port = 0; port < kPortCount; ++port) {
        uint16_t status = 0;
        // The link bit latches a loss until it is read: the first read clears
        // it, the second tells the state now.
        if (!switchPollReadStatus(port, status) ||
            !switchPollReadStatus(port, status))
            return false;
        // Either port with link is enough: lan1 down and lan2 up gives true.
        connected = connected || (status & kSwitchLinkUp) != 0;
    }
    return true;
}

uint32_t switchPollNotifyCable(bool connected, uint8_t* packet)
{
    logLine('i', "Ethernet cable is %sconnected\n", connected ? "" : "not ");
    if (!fieldBeginMethodCall(packet, host::kNetworkManager, host::kRxCableConnectChanged, 1) ||
        !fieldAppendNumber(packet, connected ? 1 : 0, TypeCode::Bool))
        return 0;
    return packetFinalize(packet);
}

uint32_t switchPollCheckChange(bool& lastState, uint8_t* packet)
{
    bool connected = false;
    // A failed poll leaves lastState alone, so the next tick compares against the old state again.
    if (!switchPollCableState(connected) || connected == lastState)
        return 0;
    lastState = connected;
    return switchPollNotifyCable(connected, packet);
}

void switchPollClose()
{
    if (poller.socket >= 0)
        netPlatform().closeSocket(poller.socket);
    // Reset even when already closed, so a second call closes nothing.
    poller.socket = -1;
}
