#include "netadmin/network_config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include "hostlink/clink_packet.h"
#include "hostlink/host_methods.h"
#include "hostlink/typed_fields.h"
#include "log/log_channel.h"
#include "netadmin/console.h"
#include "netadmin/net_platform.h"
#include "netadmin/run_command.h"
#include "platform/text_copy.h"

namespace {

// Layout of the host's network-info command behind the header.
constexpr uint32_t kOffsetSubcommand = 6;
constexpr uint32_t kOffsetValueLength = 7;
constexpr uint32_t kOffsetValue = 8;
// The unit-name command's text starts where other classes keep their subcommand.
constexpr uint32_t kOffsetUnitName = 6;

// udhcpc's "-x OPTION:VALUE" names the option it sends.
constexpr char kDhcpHostNameOption[] = "hostname:";

NetworkSettings settings{};
HeartbeatConfigurer heartbeatConfigurer = nullptr;

// The end of what the host sent before the two check bytes; the serial
// reader has read exactly the length byte's worth.
uint32_t contentEnd(const uint8_t* packet) { return packetLengthByte(packet) + 3u; }

// A setting's text: its field holds 31 characters.
void copyText(char* field, const char* text) { textCopy(field, kNetworkTextSize, text); }

// A value that a system program gets as an argument of its own would be read
// as an option if it began with '-' ("hostname -F/path" reads a file).
bool optionLike(const char* value, uint32_t length) { return length > 0 && value[0] == '-'; }

void configureHeartbeat(const NetworkSettings& s)
{
    if (heartbeatConfigurer != nullptr)
        heartbeatConfigurer(s.unitName, s.macHostName, s.ipRaw, s.maskRaw, s.macAddress);
}

bool isDottedAddress(const char* text)
{
    in_addr parsed{};
    return inet_pton(AF_INET, text, &parsed) == 1;
}

void formatAddress(char* out, uint32_t networkOrder)
{
    in_addr address{};
    address.s_addr = networkOrder;
    if (inet_ntop(AF_INET, &address, out, kNetworkTextSize) == nullptr)
        copyText(out, kNetworkNoAddress);
}

void prepareRequest(ifreq& request, const char* interfaceName)
{
    memset(&request, 0, sizeof request);
    textCopy(request.ifr_name, IFNAMSIZ, interfaceName, strlen(interfaceName));
}

uint32_t addressIn(const sockaddr& field)
{
    sockaddr_in address{};
    memcpy(&address, &field, sizeof address);
    return address.sin_addr.s_addr;
}

void releaseDhcp()
{
    const char* stopDhcp[] = {"/usr/bin/killall", "-9", "udhcpc", nullptr};
    runCommand(stopDhcp);
    const char* clearAddress[] = {"/sbin/ifconfig", kNetworkInterface, "0.0.0.0", nullptr};
    runCommand(clearAddress);
}

// killall and ifconfig, then three more either way.
constexpr size_t kApplySteps = 5;

// The programs are queued in their order and run after the host's answer.
ClinkStatus applyNetworkConfig()
{
    const NetworkSettings& s = settings;
    releaseDhcp();
    if (s.dhcpEnabled) {
        // The host name goes as DHCP option 12 in the form every busybox
        // udhcpc of the last decade takes; the short "-h NAME" was dropped
        // (1.35 refuses it and exits, leaving the unit with no address).
        char hostNameOption[sizeof kDhcpHostNameOption + kNetworkTextSize];
        constexpr size_t prefix = sizeof kDhcpHostNameOption - 1;
        memcpy(hostNameOption, kDhcpHostNameOption, prefix);
        textCopy(hostNameOption + prefix, sizeof hostNameOption - prefix, s.hostName,
                 strnlen(s.hostName, sizeof s.hostName));
        const char* startDhcp[] = {"/sbin/udhcpc", "-x", hostNameOption, nullptr};
        runCommand(startDhcp, CommandMode::Background);
        const char* setHostName[] = {"hostname", s.hostName, nullptr};
        runCommand(setHostName);
        // File sharing announces the unit under its host name.
        runCommand(kCommandSambaRestart);
    } else {
        const char* setAddress[] = {"/sbin/ifconfig", kNetworkInterface, s.staticIp, nullptr};
        runCommand(setAddress);
        const char* setNetmask[] = {"/sbin/ifconfig", kNetworkInterface, "netmask", s.staticMask, nullptr};
        runCommand(setNetmask);
        const char* addRoute[] = {"/sbin/route", "add", "default", "gw", s.staticGateway, kNetworkInterface, nullptr};
        runCommand(addRoute);
    }
    return ClinkStatus::Ok;
}

ClinkStatus actOn(NetworkSettings& s, uint8_t command, const char* value, uint32_t length)
{
    switch (command) {
    case NetworkDhcpOn:
        if (optionLike(value, length)) {
            consolePrintAndLog('r', "DHCP_ON refused: the host name begins with '-'\n");
            return ClinkStatus::InvalidParameters;
        }
        if (length == strlen(s.hostName) && memcmp(value, s.hostName, length) == 0) {
            s.pending = !s.dhcpEnabled;
        } else {
            textCopy(s.hostName, sizeof s.hostName, value, length);
            s.pending = true;
        }
        s.dhcpEnabled = true;
        consolePrintAndLog('i', "DHCP_ON, hostname = %s\n", s.hostName);
        return ClinkStatus::Ok;
    case NetworkDhcpOff:
        s.dhcpEnabled = false;
        consolePrintAndLog('i', "DHCP_OFF\n");
        return ClinkStatus::Ok;
    case NetworkStaticAddress:
        textCopy(s.staticIp, sizeof s.staticIp, value, length);
        consolePrintAndLog('i', "IPADDRESS %s\n", s.staticIp);
        return ClinkStatus::Ok;
    case NetworkStaticNetmask:
        textCopy(s.staticMask, sizeof s.staticMask, value, length);
        consolePrintAndLog('i', "MASK %s\n", s.staticMask);
        return ClinkStatus::Ok;
    case NetworkGatewayAndApply:
        if (optionLike(value, length)) {
            consolePrintAndLog('r', "GATEWAY refused: it begins with '-'\n");
            return ClinkStatus::InvalidParameters;
        }
        textCopy(s.staticGateway, sizeof s.staticGateway, value, length);
        consolePrintAndLog('i', "GATEWAY %s\n", s.staticGateway);
        // A static set-up is applied every time; a DHCP one only when it changed.
        if ((!s.dhcpEnabled && isDottedAddress(s.staticIp) && isDottedAddress(s.staticMask)) ||
            (s.dhcpEnabled && s.pending && s.hostName[0] != 0)) {
            // Taken whole or not at all: with no room for its programs the
            // set-up stays pending for the host's next try.
            if (commandRoom() < kApplySteps) {
                consolePrintAndLog('r', "setNetInfo refused: commands still waiting to run\n");
                return ClinkStatus::Busy;
            }
            s.pending = false;
            return applyNetworkConfig();
        }
        consolePrint("incomplete info, skipping setNetInfo\n");
        return ClinkStatus::Ok;
    case NetworkReportRequest:
        // A host that (re)starts asks this: it gets the whole picture again.
        s.reportRequested = true;
        s.resyncRequested = true;
        return ClinkStatus::Ok;
    case NetworkNoOperation:
        return ClinkStatus::Ok;
    case NetworkAccountUserName: {
        // Checked as sent, before anything is cut or shown: a longer name
        // cut to fit would be another account than the host asked for.
        if (!accountNamePlain(value, length)) {
            consolePrintAndLog('r', "USERNAME refused: not a plain user name\n");
            return ClinkStatus::InvalidParameters;
        }
        char name[kAccountNameSize];
        textCopy(name, sizeof name, value, length);
        consolePrintAndLog('i', "USERNAME %s\n", name);
        return accountSet(s.account, name, s.account.passwordPair);
    }
    case NetworkAccountPasswordPair: {
        char pair[kAccountPairSize];
        uint32_t kept = length < sizeof pair - 1 ? length : sizeof pair - 1;
        // A zero byte would cut the pair short where it is stored.
        if (!accountPairPlain(value, kept)) {
            consolePrintAndLog('r',
                               "NETWORKPASSWORD refused: a hash holds ':' or a character outside printable ASCII\n");
            return ClinkStatus::InvalidParameters;
        }
        textCopy(pair, sizeof pair, value, length);
        // The pair is as good as the password: the console and the log only
        // learn that one arrived.
        consolePrintAndLog('i', "NETWORKPASSWORD (%u characters)\n", static_cast<unsigned>(length));
        return accountSet(s.account, s.account.userName, pair);
    }
    default:
        return ClinkStatus::InvalidParameters;
    }
}

} // namespace

NetworkSettings& networkSettings() { return settings; }

void networkReset() { settings = NetworkSettings{}; }

void networkSetHeartbeatConfigurer(HeartbeatConfigurer configure) { heartbeatConfigurer = configure; }

uint32_t networkOnInfoCommand(uint8_t* packet)
{
    uint32_t end = contentEnd(packet);
    ClinkStatus status = ClinkStatus::InvalidParameters;
    if (end > kOffsetSubcommand) {
        uint32_t length = end > kOffsetValueLength ? packet[kOffsetValueLength] : 0;
        uint32_t received = end > kOffsetValue ? end - kOffsetValue : 0;
        if (length > received)
            length = received;
        status = actOn(settings, packet[kOffsetSubcommand], reinterpret_cast<const char*>(packet + kOffsetValue),
                       length);
    }
    packetMakeReply(packet, status);
    return packetFinalize(packet);
}

uint32_t networkOnUnitName(uint8_t* packet)
{
    uint32_t end = contentEnd(packet);
    char received[kPacketMaxSize];
    size_t length = 0;
    if (end > kOffsetUnitName) {
        const uint8_t* text = packet + kOffsetUnitName;
        const void* terminator = memchr(text, 0, end - kOffsetUnitName);
        length = terminator ? static_cast<size_t>(static_cast<const uint8_t*>(terminator) - text)
                            : end - kOffsetUnitName;
    }
    textCopy(received, sizeof received, reinterpret_cast<const char*>(packet + kOffsetUnitName), length);
    consolePrint("New KEX name received: %s\n", received);

    char name[kNetworkTextSize];
    copyText(name, received);
    if (strcmp(name, settings.unitName) != 0) {
        copyText(settings.unitName, name);
        configureHeartbeat(settings);
    }
    packetMakeReply(packet, ClinkStatus::Ok);
    return packetFinalize(packet);
}

void networkInitMacIdentity()
{
    FILE* file = fopen(netPlatform().macAddressPath, "re");
    if (file == nullptr)
        return;
    char word[64] = {};
    int words = fscanf(file, "%63s", word);
    fclose(file);
    unsigned char octet[6] = {};
    // Half an address would give a made-up identity that another unit may share.
    if (words != 1 || sscanf(word, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &octet[0], &octet[1], &octet[2], &octet[3],
                             &octet[4], &octet[5]) != 6)
        return;
    snprintf(settings.macHostName, sizeof settings.macHostName, "bwkex-%02x%02x%02x", octet[3], octet[4], octet[5]);
    uint64_t mac = 0;
    for (unsigned char o : octet)
        mac = (mac << 8) | o;
    settings.macAddress = mac;
    configureHeartbeat(settings);
}

void networkRequestAddressReport() { settings.reportRequested = true; }

bool networkTakeResyncRequest()
{
    bool asked = settings.resyncRequested;
    settings.resyncRequested = false;
    return asked;
}

namespace {

void reportGatewayLookup(GatewayLookup result, int error)
{
    if (result == GatewayLookup::NoTable)
        consolePrintAndLog('r', "couldn't open /proc/net/route (%s)\n", strerror(error));
    else if (result == GatewayLookup::NoRoute)
        consolePrint("error finding default gateway\n");
}

// Under DHCP the default route is reported with the addresses. A LAN whose
// DHCP server gives no router leaves eth0 with an address but no route: the
// address stands, the gateway is reported empty, and the missing route is
// told once, not at every tick.
void readDhcpGateway(NetworkSettings& s)
{
    GatewayLookup result = networkLookUpGateway(netPlatform().routeTablePath, kNetworkInterface, s.gatewayText,
                                                sizeof s.gatewayText);
    int error = errno;
    if (result != GatewayLookup::Found)
        s.gatewayText[0] = 0;
    if (static_cast<uint8_t>(result) != s.gatewayLookup)
        reportGatewayLookup(result, error);
    s.gatewayLookup = static_cast<uint8_t>(result);
}

} // namespace

uint32_t networkCheckAddressChange(uint8_t* packet)
{
    NetworkSettings& s = settings;
    commandReapFinished();

    uint32_t ip = 0;
    uint32_t mask = 0;
    // The queries write the texts as they go: a tick that cannot ask keeps
    // the last ones.
    char ipText[kNetworkTextSize];
    char maskText[kNetworkTextSize];
    copyText(ipText, s.ipText);
    copyText(maskText, s.maskText);
    InterfaceQuery eth0 = networkReadInterface(kNetworkInterface, s.ipText, s.maskText, ip, mask);
    InterfaceQuery alias = InterfaceQuery::Failed;
    if (eth0 == InterfaceQuery::Failed)
        alias = networkReadInterface(kNetworkAliasInterface, s.ipText, s.maskText, ip, mask);
    // Not being able to ask is not "no address": reporting that would close
    // the heartbeat and take the unit off the LAN while it still has its
    // address. The last known one stands and nothing is reported.
    if (eth0 == InterfaceQuery::CannotAsk || alias == InterfaceQuery::CannotAsk) {
        copyText(s.ipText, ipText);
        copyText(s.maskText, maskText);
        s.cannotAsk = true;
        return 0;
    }
    s.cannotAsk = false;
    bool onEth0 = eth0 == InterfaceQuery::Read;
    if (onEth0 && s.dhcpEnabled)
        readDhcpGateway(s);
    else
        s.gatewayLookup = static_cast<uint8_t>(GatewayLookup::Found);
    if (!onEth0) {
        if (alias == InterfaceQuery::Read) {
            copyText(s.gatewayText, kNetworkNoAddress);
        } else {
            copyText(s.ipText, kNetworkNoAddress);
            copyText(s.maskText, kNetworkNoAddress);
            copyText(s.gatewayText, kNetworkNoAddress);
            ip = 0;
        }
    }
    if (ip != s.ipRaw || mask != s.maskRaw) {
        s.ipRaw = ip;
        s.maskRaw = mask;
        configureHeartbeat(s);
    }

    if (!s.reportRequested && strcmp(s.ipText, s.lastIpText) == 0 && strcmp(s.maskText, s.lastMaskText) == 0 &&
        (!s.dhcpEnabled || strcmp(s.gatewayText, s.lastGatewayText) == 0))
        return 0;

    consolePrintAndLog('i', "New Dezuro addresses: ip %s, netmask %s, gateway %s\n", s.ipText, s.maskText,
                       s.gatewayText);
    s.reportRequested = false;
    copyText(s.lastIpText, s.ipText);
    copyText(s.lastMaskText, s.maskText);
    if (s.dhcpEnabled)
        copyText(s.lastGatewayText, s.gatewayText);

    // Under a static set-up the gateway sent is the last one DHCP gave.
    if (!fieldBeginMethodCall(packet, host::kDezuro, host::kSetNetConfig, 4) || !fieldAppendString(packet, s.ipText) ||
        !fieldAppendString(packet, s.maskText) || !fieldAppendString(packet, s.lastGatewayText) ||
        !fieldAppendNumber(packet, s.dhcpEnabled ? 1 : 0, TypeCode::Bool))
        return 0;
    return packetFinalize(packet);
}

InterfaceQuery networkReadInterface(const char* interfaceName, char* ipText, char* maskText, uint32_t& ip,
                                    uint32_t& mask)
{
    const NetPlatform& platform = netPlatform();
    int handle = platform.openSocket();
    if (handle < 0) {
        // Told once for a run of ticks that cannot ask.
        if (!settings.cannotAsk)
            consolePrintAndLog('r', "failed creating socket (%s) (%s)\n", strerror(errno), interfaceName);
        return InterfaceQuery::CannotAsk;
    }
    ifreq request;
    prepareRequest(request, interfaceName);
    // No address is the usual state of an alias that does not exist: no message.
    if (platform.interfaceRequest(handle, SIOCGIFADDR, &request) != 0) {
        platform.closeSocket(handle);
        return InterfaceQuery::Failed;
    }
    ip = addressIn(request.ifr_addr);
    formatAddress(ipText, ip);

    prepareRequest(request, interfaceName);
    if (platform.interfaceRequest(handle, SIOCGIFNETMASK, &request) != 0) {
        int error = errno;
        platform.closeSocket(handle);
        consolePrintAndLog('r', "error getting netmask (%s)\n", strerror(error));
        return InterfaceQuery::Failed;
    }
    mask = addressIn(request.ifr_netmask);
    formatAddress(maskText, mask);
    platform.closeSocket(handle);
    return InterfaceQuery::Read;
}

GatewayLookup networkLookUpGateway(const char* routeTablePath, const char* interfaceName, char* gatewayText,
                                   size_t size)
{
    FILE* table = fopen(routeTablePath, "re");
    if (table == nullptr)
        return GatewayLookup::NoTable;
    constexpr unsigned kRouteUp = 0x0001;
    constexpr unsigned kRouteGateway = 0x0002;
    char line[256];
    bool found = false;
    if (fgets(line, sizeof line, table) != nullptr) { // the heading
        while (!found && fgets(line, sizeof line, table) != nullptr) {
            char name[32];
            unsigned destination = 0, gateway = 0, flags = 0, routeMask = 0;
            int references = 0, use = 0, metric = 0, mtu = 0, window = 0, irtt = 0;
            int fields = sscanf(line, "%31s%X%X%X%d%d%d%X%d%d%d", name, &destination, &gateway, &flags, &references,
                                &use, &metric, &routeMask, &mtu, &window, &irtt);
            if (fields == 11 && strcmp(name, interfaceName) == 0 && (flags & kRouteUp) && (flags & kRouteGateway) &&
                destination == 0) {
                char text[kNetworkTextSize];
                formatAddress(text, gateway);
                textCopy(gatewayText, size, text, strlen(text));
                found = true;
            }
        }
    }
    fclose(table);
    return found ? GatewayLookup::Found : GatewayLookup::NoRoute;
}
