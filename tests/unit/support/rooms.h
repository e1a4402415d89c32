// Every room of the daemon back to its state before start-up, and the clock
// and io seams back to the system's: what a test that joins rooms does
// before it starts and after it ends. The stand-ins a fixture member puts in
// and takes back itself (CapturedLog, fakes::Installed) are left to it.
#pragma once

#include "core/forwarder.h"
#include "core/host_line.h"
#include "core/peer_routing.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "netadmin/network_config.h"
#include "netadmin/switch_poll.h"
#include "peer/zmq_transport.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "web/takelist_endpoints.h"
#include "web/web_front.h"

inline void resetAllRooms()
{
    // The table's sockets go before the context they were made in.
    deviceTableCloseSockets(deviceTable());
    deviceTable() = DeviceTable{};
    zmqCloseServer();
    zmqSetPort(kZmqPortText);
    heartbeatClose();
    heartbeatReset();
    peerRoutingReset();
    hostLineUse(-1);
    webReset();
    takeListState() = TakeListState{};
    networkReset();
    networkSetHeartbeatConfigurer(nullptr);
    switchPollReset();
    forwarderReset();
    clockSeamRestore();
    ioSeamRestore();
}
