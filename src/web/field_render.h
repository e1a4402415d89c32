// A typed field of a host reply written into the page as JSON.
#pragma once

#include <cstdint>

#include "hostlink/typed_fields.h"
#include "web/page.h"

// One field as an object named by its type: {"Int":"-2"}, {"Variant":{"Bool":"1"}};
// {} for a code that is not a type. The member goes in whole or not at all;
// a string list keeps the strings that fit.
void renderField(PageBuffer& page, const FieldView& field);
