// The unit's network settings as the host application gives them, carried
// out on the Linux side, and the addresses the interface really has,
// reported back to the host whenever they change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netadmin/accounts.h"

constexpr size_t kNetworkTextSize = 32; // 31 characters and a zero
constexpr const char* kNetworkInterface = "eth0";
constexpr const char* kNetworkAliasInterface = "eth0:avahi";
constexpr const char* kNetworkNoAddress = "---.---.---.---";

// Sub-commands of the host's network-info command (byte 6).
enum NetworkInfoCommand : uint8_t {
    NetworkDhcpOn = 0,
    NetworkDhcpOff = 1,
    NetworkStaticAddress = 2,
    NetworkStaticNetmask = 3,
    NetworkGatewayAndApply = 4,
    NetworkReportRequest = 5,
    NetworkNoOperation = 6,
    NetworkAccountUserName = 7,
    NetworkAccountPasswordPair = 8,
};

struct NetworkSettings {
    bool dhcpEnabled;
    char hostName[kNetworkTextSize]; // the DHCP host name
    char staticIp[kNetworkTextSize];
    char staticMask[kNetworkTextSize];
    char staticGateway[kNetworkTextSize];
    // A DHCP change (new host name, or DHCP newly on) not yet applied.
    bool pending;
    // Report the addresses at the next tick even if nothing changed.
    bool reportRequested;
    // The host asked for a report: it is told everything again first.
    bool resyncRequested;
    char unitName[kNetworkTextSize]; // advertised in the heartbeat
    char macHostName[kNetworkTextSize];
    uint64_t macAddress; // first octet in bits 40..47
    uint32_t ipRaw;      // network byte order; 0 when none
    uint32_t maskRaw;
    char ipText[kNetworkTextSize];
    char maskText[kNetworkTextSize];
    char gatewayText[kNetworkTextSize];
    char lastIpText[kNetworkTextSize]; // as last reported to the host
    char lastMaskText[kNetworkTextSize];
    char lastGatewayText[kNetworkTextSize];
    AccountState account;
    // What the last look for the default route under DHCP found, so that a
    // route that stays missing is reported once, not at every tick.
    uint8_t gatewayLookup;
    // The address query could not be asked at the last tick: told once a run.
    bool cannotAsk;
};

// The heartbeat belongs to discovery, which this room does not know; core
// hands in the means to (re)configure it at start-up.
// ip and mask in network byte order.
using HeartbeatConfigurer = void (*)(const char* name, const char* hostName, uint32_t ip, uint32_t mask,
                                     uint64_t mac);
void networkSetHeartbeatConfigurer(HeartbeatConfigurer configure);

// The host's commands addressed to the forwarder itself, answered in place:
// each turns the received packet into its status reply and returns the
// reply's size.
uint32_t networkOnInfoCommand(uint8_t* packet);
uint32_t networkOnUnitName(uint8_t* packet);

// Once at start-up: the unit's host name and MAC from eth0's address.
void networkInitMacIdentity();

// Every tick: builds setNetConfig in packet when the addresses changed or a
// report was asked for, and returns its size; 0 when there is nothing to say.
// Also collects background commands that have ended.
uint32_t networkCheckAddressChange(uint8_t* packet);
void networkRequestAddressReport();
// Whether the host asked for a report since the last call (a host that
// starts asks for one): core then tells it the device table and the cable
// state again before the addresses.
bool networkTakeResyncRequest();

enum class GatewayLookup : uint8_t { Found, NoRoute, NoTable };

// What a query of an interface's addresses found: both, not both (the
// interface has none, or not a netmask), or nothing because the query could
// not even be asked (no socket: the daemon's or the system's descriptors
// are used up), which says nothing of the interface.
enum class InterfaceQuery : uint8_t { Read, Failed, CannotAsk };

// Test hooks: exported for the tests; no other room calls these.
NetworkSettings& networkSettings();
// Back to the state at start.
void networkReset();
// Address and netmask of one interface, as dotted texts and in network byte
// order. Each output is written as soon as it is known, so a query that fails
// part way leaves what it got.
InterfaceQuery networkReadInterface(const char* interfaceName, char* ipText, char* maskText, uint32_t& ip,
                                    uint32_t& mask);
// The text of a "/proc/net/route" style table's default gateway for the
// interface: the first route that is up, goes through a gateway and has
// destination 0. Says nothing; the caller reports what it did not find.
GatewayLookup networkLookUpGateway(const char* routeTablePath, const char* interfaceName, char* gatewayText,
                                   size_t size);
