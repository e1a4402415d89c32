// A typed field of a host reply written into the page as JSON.
#pragma once

#include <cstdint>

#include "hostlink/typed_fields.h"
#include "web/page.h"

// One field as an object named by its type: {"Int":"-2"}, {"Variant":{"Bool":"1"}};
// {} for a code that is not a type.
void renderField(PageBuffer& page, const FieldView& field);
void renderValue(PageBuffer& page, const FieldView& field);
// The number as the field's type prints it: the value is narrowed to the
// type's width on the wire, so a Char byte 0xFF prints as -1.
void formatNumber(PageBuffer& page, uint8_t type, uint64_t value);
