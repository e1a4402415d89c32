#include "web/endpoint.h"

#include "hostlink/clink_packet.h"

int32_t sendToHost(uint8_t* packet)
{
    readdress(packet, kWebId, 0);
    return static_cast<int32_t>(finalize(packet));
}

bool openReplyList(const uint8_t* packet, StringList& list)
{
    FieldView field{};
    if (!replySucceeded(packet) || !fieldAt(packet, kOffsetBody, field) ||
        field.type != code(TypeCode::ArrayStrings))
        return false;
    return openStringList(field, list);
}

const char* replyText(const uint8_t* packet)
{
    if (!replySucceeded(packet))
        return nullptr;
    uint32_t offset = kOffsetBody;
    return readStringField(packet, offset);
}
