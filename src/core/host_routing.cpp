#include "core/host_routing.h"

#include "core/forwarder.h"
#include "hostlink/serial_port.h"
#include "log/log_channel.h"

void onSerialEvent()
{
    ForwarderState& f = forwarder();
    if (!readPacket(serialDescriptor(), f.hostBuffer)) {
        logLine('r', "Serial Failed !!!\n");
        pauseMs(500, 0);
        return;
    }
    const uint8_t* packet = packetOf(f.hostBuffer.bytes);
    uint32_t size = f.hostBuffer.readState.fillPosition - kEnvelopeSize;
    if (f.verbose)
        tracePacket(packet, size, "<< S");
}
